// Command loadgen plays the network's gateway for the tunnel benchmark
// (bench/tunnel_bench.cpp). It listens on 127.0.0.1, takes the clients'
// connections (the handshake's apiKey names each: the latest of a name is the
// current one), reads the handshake and runs the yamux server side on each
// (hashicorp/yamux, the gateway's own library). On a command from standard
// input it drives load itself, through one client or straight to the backend
// over HTTP, and answers with one JSON line on standard output:
//
//	{"cmd":"bulk","via":"ours|ref|direct","model":"x","path":"/bulk?bytes=N","direct":"http://..."}
//	{"cmd":"small","via":...,"model":"m","path":"/v1/chat/completions","body":"{...}",
//	 "expect":300,"conc":32,"warmup":0.3,"seconds":1.5,"direct":"http://..."}
//	{"cmd":"slow","via":...,"model":"x","path":"/drip?count=30&gap_ms=100","streams":1000,"rampMs":500}
//
// Each command ends with done {...}, or done {failed: true, error} when it
// could not run at all. Other events: listening {port}, session {name},
// session-closed {name}, open {streams} (slow: every stream has its answer's
// head), error {error} (a connection that did not get as far as a session).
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

	"github.com/hashicorp/yamux"
)

type gateway struct {
	config yamux.Config

	outMu sync.Mutex
	out   *json.Encoder

	mu       sync.Mutex
	sessions map[string]*yamux.Session
}

type event map[string]any

func (g *gateway) emit(e event) {
	g.outMu.Lock()
	defer g.outMu.Unlock()
	g.out.Encode(e)
}

func (g *gateway) session(name string) *yamux.Session {
	g.mu.Lock()
	defer g.mu.Unlock()
	return g.sessions[name]
}

func main() {
	window := flag.Uint("window", 256*1024, "yamux receive window per stream")
	flag.Parse()

	g := &gateway{out: json.NewEncoder(os.Stdout), sessions: map[string]*yamux.Session{}}
	g.config = *yamux.DefaultConfig()
	g.config.MaxStreamWindowSize = uint32(*window)
	g.config.LogOutput = nil
	g.config.Logger = log.New(os.Stderr, "loadgen: ", log.LstdFlags|log.Lmicroseconds)

	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fmt.Fprintln(os.Stderr, "loadgen:", err)
		os.Exit(1)
	}
	g.emit(event{"event": "listening", "port": ln.Addr().(*net.TCPAddr).Port})
	go g.acceptLoop(ln)

	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 0, 64*1024), 16*1024*1024)
	for in.Scan() {
		var c command
		if err := json.Unmarshal(in.Bytes(), &c); err != nil {
			g.emit(event{"event": "done", "failed": true, "error": "bad command: " + err.Error()})
			continue
		}
		// One at a time: each command is a measurement of its own.
		g.emit(g.run(c))
	}
	// Standard input closed: the benchmark is over.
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
	name, err := readHandshake(conn)
	if err != nil {
		g.emit(event{"event": "error", "error": "handshake: " + err.Error()})
		conn.Close()
		return
	}
	cfg := g.config
	s, err := yamux.Server(conn, &cfg)
	if err != nil {
		g.emit(event{"event": "error", "error": "yamux: " + err.Error()})
		conn.Close()
		return
	}
	g.mu.Lock()
	g.sessions[name] = s
	g.mu.Unlock()
	g.emit(event{"event": "session", "name": name})
	go func() {
		<-s.CloseChan()
		g.mu.Lock()
		if g.sessions[name] == s {
			delete(g.sessions, name)
		}
		g.mu.Unlock()
		g.emit(event{"event": "session-closed", "name": name})
	}()
	// Streams the client opens (model registrations) are read and dropped.
	for {
		stream, err := s.AcceptStream()
		if err != nil {
			return
		}
		go func() {
			io.Copy(io.Discard, stream)
			stream.Close()
		}()
	}
}

// readHandshake reads a 4-byte big-endian length and that much JSON, and
// returns its apiKey.
func readHandshake(conn net.Conn) (string, error) {
	var length [4]byte
	if _, err := io.ReadFull(conn, length[:]); err != nil {
		return "", err
	}
	n := binary.BigEndian.Uint32(length[:])
	if n > 1<<20 {
		return "", fmt.Errorf("length %d too large", n)
	}
	raw := make([]byte, n)
	if _, err := io.ReadFull(conn, raw); err != nil {
		return "", err
	}
	var h struct {
		APIKey string `json:"apiKey"`
	}
	if err := json.Unmarshal(raw, &h); err != nil {
		return "", err
	}
	return h.APIKey, nil
}
