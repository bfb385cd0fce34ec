package main

import (
	"encoding/binary"
	"encoding/json"
	"fmt"
	"io"
)

// Typed frames on a stream: 1 byte type, 4-byte big-endian length, payload.
// Types: 1 request, 2 response head (JSON), 3 body bytes, 4 end, 5 error
// (JSON), 6 and 7 model registration (JSON).

const maxFrame = 16 << 20

func writeFrame(w io.Writer, t byte, payload []byte) error {
	header := make([]byte, 5, 5+len(payload))
	header[0] = t
	binary.BigEndian.PutUint32(header[1:], uint32(len(payload)))
	_, err := w.Write(append(header, payload...))
	return err
}

func readFrame(r io.Reader) (byte, []byte, error) {
	var header [5]byte
	if _, err := io.ReadFull(r, header[:]); err != nil {
		return 0, nil, err
	}
	n := binary.BigEndian.Uint32(header[1:])
	if n > maxFrame {
		return 0, nil, fmt.Errorf("frame of %d bytes", n)
	}
	payload := make([]byte, n)
	if _, err := io.ReadFull(r, payload); err != nil {
		return 0, nil, err
	}
	return header[0], payload, nil
}

// framePayload is how a payload is printed: body bytes (type 3) as base64,
// JSON as itself, anything else as base64 too, nothing as null.
func framePayload(t byte, payload []byte) any {
	switch {
	case len(payload) == 0:
		return nil
	case t != 3 && json.Valid(payload):
		return json.RawMessage(payload)
	default:
		return payload
	}
}
