package main

import (
	"crypto/sha256"
	"encoding/hex"
	"errors"
	"io"
	"math/rand"
	"sync"

	"github.com/hashicorp/yamux"
)

// serveClientStream serves a stream our client opened, as the accept mode
// says: "control" (the default: typed frames such as model registrations,
// each printed as a control event), "echo" (everything back) or "sink" (read
// to the end, then print the byte count and SHA-256).
func (g *gateway) serveClientStream(s *yamux.Stream) {
	defer s.Close()
	g.mu.Lock()
	mode := g.acceptMode
	g.mu.Unlock()
	switch mode {
	case "echo":
		io.Copy(s, s)
	case "sink":
		n, sum, err := drain(s)
		e := event{"event": "sink", "stream": s.StreamID(), "bytes": n, "sha256": sum}
		if err != nil {
			e["error"] = err.Error()
		}
		g.emit(e)
	default:
		for {
			t, payload, err := readFrame(s)
			if err != nil {
				return
			}
			g.emit(event{"event": "control", "stream": s.StreamID(), "type": t, "payload": framePayload(t, payload)})
		}
	}
}

// request plays one request: a type-1 frame with the payload, then the
// answer's frames up to the end (4), an error (5) or EOF, each printed.
func (g *gateway) request(c command) (event, error) {
	_, session := g.current()
	if session == nil {
		return nil, errNoSession
	}
	if len(c.Payload) == 0 {
		return nil, errors.New("request without payload")
	}
	s, err := session.OpenStream()
	if err != nil {
		return nil, err
	}
	defer s.Close()
	if err := writeFrame(s, 1, c.Payload); err != nil {
		return nil, err
	}
	var body int64
	for first := true; ; first = false {
		t, payload, err := readFrame(s)
		if err == io.EOF {
			return event{"end": "eof"}, nil
		}
		if err != nil {
			return nil, err
		}
		g.emit(event{"event": "frame", "id": c.ID, "type": t, "payload": framePayload(t, payload), "t": g.now()})
		switch {
		case t == 4 || t == 5:
			return event{"end": t}, nil
		case first && c.Stall:
			g.stalled(c.ID, event{})
		case t == 3:
			body += int64(len(payload))
			if c.AbandonAfterBytes > 0 && body >= c.AbandonAfterBytes {
				return event{"abandoned": true, "bodyBytes": body}, nil
			}
		}
	}
}

// open opens a stream to our client and uses it as the mode says: "echo"
// (copy everything back), "send" (write `bytes` pseudo-random bytes, then
// close) or "sink" (read to the end; with stallAfter, stop reading after that
// many bytes until resumed). Done reports bytes and SHA-256.
func (g *gateway) open(c command) (event, error) {
	_, session := g.current()
	if session == nil {
		return nil, errNoSession
	}
	s, err := session.OpenStream()
	if err != nil {
		return nil, err
	}
	defer s.Close()
	switch c.Mode {
	case "echo":
		n, err := io.Copy(s, s)
		return event{"bytes": n}, err
	case "send":
		h := sha256.New()
		n, err := io.Copy(io.MultiWriter(s, h), io.LimitReader(rand.New(rand.NewSource(int64(s.StreamID()))), c.Bytes))
		return event{"bytes": n, "sha256": hex.EncodeToString(h.Sum(nil))}, err
	case "sink":
		h := sha256.New()
		var n int64
		if c.StallAfter > 0 {
			n, err = io.CopyN(h, s, c.StallAfter)
			if err != nil {
				return nil, err
			}
			g.stalled(c.ID, event{"bytes": n})
		}
		m, err := io.Copy(h, s)
		return event{"bytes": n + m, "sha256": hex.EncodeToString(h.Sum(nil))}, err
	}
	return nil, errors.New("unknown open mode " + c.Mode)
}

// flood opens count streams without writing, then reads one byte from each:
// the client refused a stream when that read fails with a reset. The test
// writes one byte to every stream it accepted. Afterwards all are closed.
func (g *gateway) flood(count int) (event, error) {
	_, session := g.current()
	if session == nil {
		return nil, errNoSession
	}
	streams := make([]*yamux.Stream, 0, count)
	defer func() {
		for _, s := range streams {
			s.Close()
		}
	}()
	for i := 0; i < count; i++ {
		s, err := session.OpenStream()
		if err != nil {
			return nil, err
		}
		streams = append(streams, s)
	}
	var mu sync.Mutex
	var wg sync.WaitGroup
	accepted, refused, failed := 0, 0, 0
	for _, s := range streams {
		wg.Add(1)
		go func(s *yamux.Stream) {
			defer wg.Done()
			var b [1]byte
			_, err := io.ReadFull(s, b[:])
			mu.Lock()
			defer mu.Unlock()
			switch err {
			case nil:
				accepted++
			case yamux.ErrConnectionReset:
				refused++
			default:
				failed++
			}
		}(s)
	}
	wg.Wait()
	return event{"accepted": accepted, "refused": refused, "failed": failed}, nil
}

func drain(r io.Reader) (int64, string, error) {
	h := sha256.New()
	n, err := io.Copy(h, r)
	return n, hex.EncodeToString(h.Sum(nil)), err
}
