from corva.transport import buffer as buffer
from corva.transport import chunked_buffer as chunked_buffer
from corva.transport import http_client as http_client
from corva.transport import http_delegate as http_delegate
