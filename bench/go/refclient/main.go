// Command refclient is the tunnel benchmark's reference client: the same
// forwarding as Quillmere's gateway client, written the plain Go way with
// hashicorp/yamux (client side) and net/http. It connects to the gateway,
// sends the handshake, accepts the gateway's streams and forwards each
// request to its model's base URL, streaming the answer back as a header
// frame, data frames of up to 32 KiB (one per read of the body) and an end
// frame. It exits when its standard input closes or the session ends.
//
//	refclient -gateway=127.0.0.1:PORT -key=NAME -model=m=http://127.0.0.1:P [-model=...] [-log=FILE]
//
// Build (offline): GO111MODULE=off GOPATH=/usr/share/gocode go build
package main

import (
	"encoding/binary"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"os"
	"strings"
	"time"

	"github.com/hashicorp/yamux"
)

type modelFlags map[string]string

func (m modelFlags) String() string { return fmt.Sprint(map[string]string(m)) }

func (m modelFlags) Set(v string) error {
	name, url, ok := strings.Cut(v, "=")
	if !ok || name == "" {
		return fmt.Errorf("want NAME=URL, got %q", v)
	}
	m[name] = url
	return nil
}

func main() {
	gateway := flag.String("gateway", "", "the gateway's host:port")
	key := flag.String("key", "go-ref", "the handshake's apiKey")
	logPath := flag.String("log", "", "file for the log lines (none: formatted, then dropped)")
	models := modelFlags{}
	flag.Var(models, "model", "NAME=URL, a model and its base URL (repeatable)")
	flag.Parse()

	logOut := io.Discard
	if *logPath != "" {
		f, err := os.OpenFile(*logPath, os.O_CREATE|os.O_WRONLY|os.O_APPEND, 0o644)
		if err != nil {
			fmt.Fprintln(os.Stderr, "refclient:", err)
			os.Exit(1)
		}
		logOut = f
	}
	logger := log.New(logOut, "", log.LstdFlags|log.Lmicroseconds)

	conn, err := net.DialTimeout("tcp", *gateway, 10*time.Second)
	if err != nil {
		fmt.Fprintln(os.Stderr, "refclient:", err)
		os.Exit(1)
	}
	if err := writeHandshake(conn, *key, models); err != nil {
		fmt.Fprintln(os.Stderr, "refclient: handshake:", err)
		os.Exit(1)
	}
	cfg := yamux.DefaultConfig()
	cfg.KeepAliveInterval = 10 * time.Second
	cfg.ConnectionWriteTimeout = 5 * time.Second
	cfg.MaxStreamWindowSize = 1024 * 1024
	cfg.LogOutput = nil
	cfg.Logger = log.New(os.Stderr, "refclient: ", log.LstdFlags)
	session, err := yamux.Client(conn, cfg)
	if err != nil {
		fmt.Fprintln(os.Stderr, "refclient: yamux:", err)
		os.Exit(1)
	}
	go func() {
		io.Copy(io.Discard, os.Stdin)
		os.Exit(0)
	}()

	f := newForwarder(models, logger)
	for {
		stream, err := session.AcceptStream()
		if err != nil {
			logger.Printf("[GATEWAY] accept stream error: %v", err)
			os.Exit(0)
		}
		go f.handleStream(stream)
	}
}

func writeHandshake(conn net.Conn, key string, models modelFlags) error {
	names := make([]string, 0, len(models))
	for name := range models {
		names = append(names, name)
	}
	raw, err := json.Marshal(map[string]any{"version": 1, "apiKey": key, "baseUrl": "",
		"modelId": "", "models": names, "modelUrls": models})
	if err != nil {
		return err
	}
	frame := make([]byte, 4+len(raw))
	binary.BigEndian.PutUint32(frame, uint32(len(raw)))
	copy(frame[4:], raw)
	_, err = conn.Write(frame)
	return err
}
