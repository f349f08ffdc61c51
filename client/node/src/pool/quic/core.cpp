// The QUIC packet core: connections, streams and packet routing, without I/O.
