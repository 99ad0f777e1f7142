from corva.instrumentation import instrumentation as instrumentation
from corva.instrumentation import location as location
from corva.instrumentation import logging as logging
from corva.instrumentation import metrics_delegate as metrics_delegate
