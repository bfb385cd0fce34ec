package main

import (
	"encoding/json"
	"errors"
)

// command is one line of standard input. Every command carries an "id" (any
// JSON value) and ends with {"event":"done","id":...} or
// {"event":"error","id":...,"error":"..."}.
type command struct {
	ID  json.RawMessage `json:"id"`
	Cmd string          `json:"cmd"`

	// request: the type-1 frame's JSON, and how to misbehave afterwards.
	Payload           json.RawMessage `json:"payload"`
	Stall             bool            `json:"stall"`
	AbandonAfterBytes int64           `json:"abandonAfterBytes"`

	Data       []byte          `json:"data"`       // raw: base64 bytes for the TCP connection
	Count      int             `json:"count"`      // flood: streams to open
	On         bool            `json:"on"`         // refuse: on or off
	Mode       string          `json:"mode"`       // open: echo|send|sink; accept: control|echo|sink
	Bytes      int64           `json:"bytes"`      // open send: how many bytes
	StallAfter int64           `json:"stallAfter"` // open sink: stop reading after this many bytes
	Target     json.RawMessage `json:"target"`     // resume: the id of the stalled command
}

var errNoSession = errors.New("no connection")

func (g *gateway) run(c command) {
	var result event
	var err error
	switch c.Cmd {
	case "request":
		result, err = g.request(c)
	case "raw":
		err = g.raw(c.Data)
	case "flood":
		result, err = g.flood(c.Count)
	case "open":
		result, err = g.open(c)
	case "resume":
		err = g.resumeStalled(string(c.Target))
	case "accept":
		g.mu.Lock()
		g.acceptMode = c.Mode
		g.mu.Unlock()
	case "refuse":
		g.mu.Lock()
		g.refuse = c.On
		g.mu.Unlock()
	case "close":
		err = g.closeConn()
	case "goaway":
		err = g.goAway()
	case "ping":
		result, err = g.ping()
	default:
		err = errors.New("unknown command " + c.Cmd)
	}
	if err != nil {
		g.emit(event{"event": "error", "id": c.ID, "error": err.Error()})
		return
	}
	if result == nil {
		result = event{}
	}
	result["event"] = "done"
	result["id"] = c.ID
	g.emit(result)
}

// raw writes bytes straight to the TCP connection, past yamux. Use it while
// the session is idle: yamux writes a frame's header and body separately.
func (g *gateway) raw(data []byte) error {
	conn, _ := g.current()
	if conn == nil {
		return errNoSession
	}
	_, err := conn.Write(data)
	return err
}

func (g *gateway) closeConn() error {
	conn, _ := g.current()
	if conn == nil {
		return errNoSession
	}
	return conn.Close()
}

func (g *gateway) goAway() error {
	_, session := g.current()
	if session == nil {
		return errNoSession
	}
	return session.GoAway()
}

func (g *gateway) ping() (event, error) {
	_, session := g.current()
	if session == nil {
		return nil, errNoSession
	}
	rtt, err := session.Ping()
	if err != nil {
		return nil, err
	}
	return event{"rttNs": rtt.Nanoseconds()}, nil
}

// stalled registers a stalled command and blocks until "resume" names it or
// the session ends.
func (g *gateway) stalled(id json.RawMessage, e event) {
	ch := make(chan struct{})
	g.mu.Lock()
	g.resume[string(id)] = ch
	session := g.session
	g.mu.Unlock()
	e["event"] = "stalled"
	e["id"] = id
	g.emit(e)
	var closed <-chan struct{}
	if session != nil {
		closed = session.CloseChan()
	}
	select {
	case <-ch:
	case <-closed:
	}
}

func (g *gateway) resumeStalled(target string) error {
	g.mu.Lock()
	defer g.mu.Unlock()
	ch, ok := g.resume[target]
	if !ok {
		return errors.New("nothing stalled under " + target)
	}
	delete(g.resume, target)
	close(ch)
	return nil
}
