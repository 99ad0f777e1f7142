"""task_executor bindings."""

from collections.abc import Callable

from corva.instrumentation.location import Location

class TaskExecutor:
    """This abstract class implements a basic executor that supports tracing of posted and executed tasks.  Clients should subclass this and implement ScheduleWork() at least."""

    def __init__(self) -> None:
        """Constructor."""
    # The core calls an override from any thread, with the delay in whole
    # milliseconds and a closure that takes nothing and returns None.
    def ScheduleWork(
        self, delay_ms: int, location: Location, schedule_work_closure: Callable[[], None]
    ) -> None:
        """Schedules the provided closure to be run reasonably soon."""
