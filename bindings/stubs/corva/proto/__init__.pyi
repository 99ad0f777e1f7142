from corva.proto import field_event_proto as field_event_proto
from corva.proto import invalidations_proto as invalidations_proto
from corva.proto import status_proto as status_proto
from corva.proto import trace_event_proto as trace_event_proto
