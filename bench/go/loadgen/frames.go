package main

import (
	"encoding/binary"
	"fmt"
	"io"
)

// Typed frames on a stream: 1 byte type, 4-byte big-endian length, payload.
const (
	frameRequest = 1
	frameHeader  = 2
	frameData    = 3
	frameEnd     = 4
	frameError   = 5
	maxFrame     = 64 << 20
)

// writeFrame writes a frame in one Write.
func writeFrame(w io.Writer, t byte, payload []byte) error {
	frame := make([]byte, 5+len(payload))
	frame[0] = t
	binary.BigEndian.PutUint32(frame[1:5], uint32(len(payload)))
	copy(frame[5:], payload)
	_, err := w.Write(frame)
	return err
}

// frameReader reads frames into one buffer it keeps: a payload is valid
// until the next call.
type frameReader struct {
	header [5]byte
	buf    []byte
}

func (f *frameReader) next(r io.Reader) (byte, []byte, error) {
	if _, err := io.ReadFull(r, f.header[:]); err != nil {
		return 0, nil, err
	}
	n := binary.BigEndian.Uint32(f.header[1:])
	if n > maxFrame {
		return 0, nil, fmt.Errorf("frame of %d bytes", n)
	}
	if cap(f.buf) < int(n) {
		f.buf = make([]byte, n)
	}
	payload := f.buf[:n]
	if _, err := io.ReadFull(r, payload); err != nil {
		if err == io.EOF {
			err = io.ErrUnexpectedEOF
		}
		return 0, nil, err
	}
	return f.header[0], payload, nil
}
