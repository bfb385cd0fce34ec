package main

import (
	"bytes"
	"encoding/binary"
	"encoding/json"
	"io"
	"log"
	"net/http"
	"strings"
	"time"

	"github.com/hashicorp/yamux"
)

type requestFrame struct {
	ModelID string            `json:"modelId"`
	Path    string            `json:"path"`
	Method  string            `json:"method"`
	Headers map[string]string `json:"headers"`
	Body    []byte            `json:"body"` // base64 on the wire
}

type forwarder struct {
	models map[string]string
	client *http.Client
	log    *log.Logger
}

func newForwarder(models map[string]string, logger *log.Logger) *forwarder {
	// Our client's pool keeps 100 idle connections: so does this one (the
	// default of 2 per host would reconnect all the time under load).
	transport := &http.Transport{
		MaxIdleConns:        100,
		MaxIdleConnsPerHost: 100,
		IdleConnTimeout:     90 * time.Second,
	}
	return &forwarder{models: models, client: &http.Client{Transport: transport, Timeout: 120 * time.Second}, log: logger}
}

func (f *forwarder) handleStream(stream *yamux.Stream) {
	defer stream.Close()
	var fr frameReader
	t, payload, err := fr.next(stream)
	if err != nil {
		f.log.Printf("[GATEWAY] read frame error: %v", err)
		return
	}
	if t != frameRequest {
		f.log.Printf("[GATEWAY] unexpected frame type: %d", t)
		return
	}
	var r requestFrame
	if err := json.Unmarshal(payload, &r); err != nil {
		f.log.Printf("[GATEWAY] unmarshal request error: %v", err)
		return
	}
	f.forward(stream, &r)
}

func sendError(stream *yamux.Stream, message string) {
	payload, _ := json.Marshal(map[string]string{"message": message})
	writeFrame(stream, frameError, payload)
}

func (f *forwarder) forward(stream *yamux.Stream, r *requestFrame) {
	base, ok := f.models[r.ModelID]
	if !ok || base == "" {
		f.log.Printf("[GATEWAY] no local URL for model %s", r.ModelID)
		sendError(stream, "model "+r.ModelID+" not found")
		return
	}
	target := strings.TrimRight(base, "/") + r.Path
	if !strings.HasPrefix(target, "http") {
		target = "http://" + target
	}
	method := r.Method
	if method == "" {
		method = "POST"
	}
	var body io.Reader
	if len(r.Body) > 0 {
		body = bytes.NewReader(injectStreamOptions(r.Body))
	}
	req, err := http.NewRequest(method, target, body)
	if err != nil {
		f.log.Printf("[GATEWAY] create request error: %v", err)
		sendError(stream, err.Error())
		return
	}
	for name, value := range r.Headers {
		switch http.CanonicalHeaderKey(name) {
		case "Host", "Content-Length", "Transfer-Encoding", "Trailer":
			continue
		}
		req.Header.Set(name, value)
	}

	f.log.Printf("[GATEWAY] %s %s → %s", method, r.Path, target)
	resp, err := f.client.Do(req)
	if err != nil {
		f.log.Printf("[GATEWAY] request error: %v", err)
		sendError(stream, err.Error())
		return
	}
	defer resp.Body.Close()
	f.log.Printf("[GATEWAY] response: %d %s", resp.StatusCode, r.Path)

	headers := make(map[string]string, len(resp.Header))
	for name, values := range resp.Header {
		if len(values) > 0 {
			headers[name] = values[0]
		}
	}
	head, _ := json.Marshal(map[string]any{"status": resp.StatusCode, "headers": headers})
	if err := writeFrame(stream, frameHeader, head); err != nil {
		f.log.Printf("[GATEWAY] write header error: %v", err)
		return
	}

	// Each read of the body becomes one data frame, written as it arrives.
	buf := make([]byte, 5+32*1024)
	buf[0] = frameData
	var total int64
	for {
		n, err := resp.Body.Read(buf[5:])
		if n > 0 {
			binary.BigEndian.PutUint32(buf[1:5], uint32(n))
			if _, werr := stream.Write(buf[:5+n]); werr != nil {
				f.log.Printf("[GATEWAY] write data error: %v", werr)
				return
			}
			total += int64(n)
		}
		if err == io.EOF {
			break
		}
		if err != nil {
			f.log.Printf("[GATEWAY] read body error: %v", err)
			break
		}
	}
	writeFrame(stream, frameEnd, nil)
	f.log.Printf("[GATEWAY] done: %s %s (%d bytes)", method, r.Path, total)
}

// injectStreamOptions asks for usage figures on a streamed chat request: a
// JSON object whose "stream" is true gets "stream_options":
// {"include_usage":true}. A JSON object is re-encoded (sorted, compact)
// either way, numbers as written; anything else is left alone.
func injectStreamOptions(body []byte) []byte {
	dec := json.NewDecoder(bytes.NewReader(body))
	dec.UseNumber()
	var object map[string]any
	if err := dec.Decode(&object); err != nil || object == nil || dec.More() {
		return body
	}
	if object["stream"] == true {
		object["stream_options"] = map[string]any{"include_usage": true}
	}
	var out bytes.Buffer
	enc := json.NewEncoder(&out)
	enc.SetEscapeHTML(false)
	if err := enc.Encode(object); err != nil {
		return body
	}
	return bytes.TrimSuffix(out.Bytes(), []byte("\n"))
}
