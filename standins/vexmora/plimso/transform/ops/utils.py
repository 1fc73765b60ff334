"""Stand-in for the outside policy-log reader."""
