from corva.threading import task_executor as task_executor
