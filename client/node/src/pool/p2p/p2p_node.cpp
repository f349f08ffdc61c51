// The node's direct-link record.
