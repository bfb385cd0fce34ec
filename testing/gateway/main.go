// Command gateway plays the network's gateway for Quillmere's tests and
// benchmarks. It listens on 127.0.0.1, takes our client's TCP connections one
// after another (the latest is the current one), reads the handshake and runs
// a yamux server session on the connection (hashicorp/yamux, the gateway's
// own library). Commands arrive as JSON lines on standard input; events leave
// as JSON lines on standard output; yamux logs go to standard error.
//
// Build (offline): GO111MODULE=off GOPATH=/usr/share/gocode go build
package main

import (
	"bufio"
	"encoding/binary"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"os"
	"sync"
	"time"

	"github.com/hashicorp/yamux"
)

type gateway struct {
	handshake bool
	config    yamux.Config

	outMu sync.Mutex
	out   *json.Encoder
	start time.Time

	mu         sync.Mutex
	conn       net.Conn
	session    *yamux.Session
	refuse     bool
	acceptMode string
	resume     map[string]chan struct{}
}

func main() {
	handshake := flag.Bool("handshake", true, "read the 4-byte length + JSON handshake before yamux")
	keepAlive := flag.Duration("keepalive", 30*time.Second, "yamux keep-alive interval")
	writeTimeout := flag.Duration("write-timeout", 10*time.Second, "yamux connection write timeout")
	window := flag.Uint("window", 256*1024, "yamux maximum stream window")
	flag.Parse()

	g := &gateway{
		handshake:  *handshake,
		out:        json.NewEncoder(os.Stdout),
		start:      time.Now(),
		acceptMode: "control",
		resume:     map[string]chan struct{}{},
	}
	g.config = *yamux.DefaultConfig()
	g.config.AcceptBacklog = 256
	g.config.EnableKeepAlive = true
	g.config.KeepAliveInterval = *keepAlive
	g.config.ConnectionWriteTimeout = *writeTimeout
	g.config.MaxStreamWindowSize = uint32(*window)
	g.config.LogOutput = nil
	g.config.Logger = log.New(os.Stderr, "gateway: ", log.LstdFlags|log.Lmicroseconds)

	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fmt.Fprintln(os.Stderr, "gateway:", err)
		os.Exit(1)
	}
	g.emit(event{"event": "listening", "port": ln.Addr().(*net.TCPAddr).Port})
	go g.acceptLoop(ln)

	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 0, 64*1024), 64*1024*1024)
	for in.Scan() {
		var c command
		if err := json.Unmarshal(in.Bytes(), &c); err != nil {
			g.emit(event{"event": "error", "error": "bad command: " + err.Error()})
			continue
		}
		go g.run(c)
	}
	// Standard input closed: the test is over.
}

type event map[string]any

func (g *gateway) emit(e event) {
	g.outMu.Lock()
	defer g.outMu.Unlock()
	g.out.Encode(e)
}

// now is the monotonic time since the start, in nanoseconds.
func (g *gateway) now() int64 { return time.Since(g.start).Nanoseconds() }

func (g *gateway) current() (net.Conn, *yamux.Session) {
	g.mu.Lock()
	defer g.mu.Unlock()
	return g.conn, g.session
}

func (g *gateway) acceptLoop(ln net.Listener) {
	for {
		conn, err := ln.Accept()
		if err != nil {
			return
		}
		go g.serve(conn)
	}
}

func (g *gateway) serve(conn net.Conn) {
	if g.handshake {
		raw, err := readHandshake(conn)
		if err != nil {
			g.emit(event{"event": "error", "error": "handshake: " + err.Error()})
			conn.Close()
			return
		}
		g.emit(event{"event": "handshake", "json": json.RawMessage(raw)})
	}
	g.mu.Lock()
	refuse := g.refuse
	g.mu.Unlock()
	if refuse {
		conn.Close()
		g.emit(event{"event": "refused"})
		return
	}
	cfg := g.config
	session, err := yamux.Server(conn, &cfg)
	if err != nil {
		g.emit(event{"event": "error", "error": "yamux: " + err.Error()})
		conn.Close()
		return
	}
	g.mu.Lock()
	g.conn, g.session = conn, session
	g.mu.Unlock()
	g.emit(event{"event": "session"})
	go func() {
		<-session.CloseChan()
		g.emit(event{"event": "session-closed"})
	}()
	for {
		stream, err := session.AcceptStream()
		if err != nil {
			return
		}
		go g.serveClientStream(stream)
	}
}

// readHandshake reads a 4-byte big-endian length and that many bytes of JSON.
func readHandshake(conn net.Conn) ([]byte, error) {
	var length [4]byte
	if _, err := io.ReadFull(conn, length[:]); err != nil {
		return nil, err
	}
	n := binary.BigEndian.Uint32(length[:])
	if n > 1<<20 {
		return nil, fmt.Errorf("length %d too large", n)
	}
	raw := make([]byte, n)
	if _, err := io.ReadFull(conn, raw); err != nil {
		return nil, err
	}
	if !json.Valid(raw) {
		return nil, fmt.Errorf("not JSON: %q", raw)
	}
	return raw, nil
}
