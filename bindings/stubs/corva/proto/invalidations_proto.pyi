"""invalidations.proto bindings."""

class HarkCredentials:
    """Hark Credentials (needed to use Tarn Connection API)."""

    # No constructor: reached through HarkAuthData.credentials.
    def ParseFromString(self, data: bytes) -> bool:
        """Parses the credentials protocol buffer contained in a string.  Returns true on success.  This function takes a string in the (non-human-readable) binary wire format, matching the encoding output by SerializeAsString()."""
    def SerializeAsString(self) -> bytes:
        """Serializes the credentials protocol buffer and returns the string in the (non-human-readable) binary wire format, returning an empty string on error."""

class HarkToken:
    """Reusable Hark Token."""

    # No constructor: reached through HarkAuthData.token.
    def ParseFromString(self, data: bytes) -> bool:
        """Parses the token protocol buffer contained in a string.  Returns true on success.  This function takes a string in the (non-human-readable) binary wire format, matching the encoding output by SerializeAsString()."""
    def SerializeAsString(self) -> bytes:
        """Serializes the token protocol buffer and returns the string in the (non-human-readable) binary wire format, returning an empty string on error."""
    def value(self) -> str:
        """Returns the value of the token."""
