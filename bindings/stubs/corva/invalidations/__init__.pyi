from corva.invalidations import hark as hark
from corva.invalidations import push_notification_manager as push_notification_manager
