// TLS 1.3 identities of QUIC endpoints: self-signed Ed25519 certificates.
