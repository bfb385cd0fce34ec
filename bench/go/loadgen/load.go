package main

import (
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"net/http"
	"strings"
	"sync"
	"sync/atomic"
	"time"
)

// command is one line of standard input.
type command struct {
	ID      json.RawMessage `json:"id"`      // echoed in the done event
	Cmd     string          `json:"cmd"`     // bulk | small | slow
	Via     string          `json:"via"`     // a client's name (its apiKey), or "direct"
	Model   string          `json:"model"`   // the model the request frame names
	Path    string          `json:"path"`    // path and query, after the model's base URL
	Method  string          `json:"method"`  // GET when empty
	Body    string          `json:"body"`    // the request's body (JSON), if any
	Direct  string          `json:"direct"`  // the backend's base URL, for via "direct"
	Expect  int64           `json:"expect"`  // small: the answer's body size
	Conc    int             `json:"conc"`    // small: requests in flight
	Warmup  float64         `json:"warmup"`  // small: seconds before the measurement
	Seconds float64         `json:"seconds"` // small: seconds measured
	Streams int             `json:"streams"` // slow: streams at once
	RampMs  float64         `json:"rampMs"`  // slow: the streams are opened evenly over this
	Timeout float64         `json:"timeout"` // bulk, slow: seconds before giving up (60)
}

// worker is what one goroutine keeps from one exchange to the next.
type worker struct {
	fr       frameReader
	buf      []byte
	deadline time.Time
}

// exchange sends one request and reads its whole answer: the status and the
// body's size. onHead, when set, runs once the answer's head is in.
type exchange func(w *worker, onHead func()) (int, int64, error)

func (g *gateway) run(c command) event {
	var result event
	var err error
	switch c.Cmd {
	case "bulk":
		result, err = g.bulk(c)
	case "small":
		result, err = g.small(c)
	case "slow":
		result, err = g.slow(c)
	default:
		err = errors.New("unknown command " + c.Cmd)
	}
	if err != nil {
		return event{"event": "done", "id": c.ID, "failed": true, "error": err.Error()}
	}
	result["event"] = "done"
	result["id"] = c.ID
	return result
}

func (c command) method() string {
	if c.Method == "" {
		return "GET"
	}
	return c.Method
}

func (c command) timeout() time.Duration {
	if c.Timeout <= 0 {
		return 60 * time.Second
	}
	return time.Duration(c.Timeout * float64(time.Second))
}

// exchangeFor is the way to the backend the command names; done releases it.
func (g *gateway) exchangeFor(c command, conc int) (ex exchange, done func(), err error) {
	if c.Via == "direct" {
		return directExchange(c, conc)
	}
	s := g.session(c.Via)
	if s == nil {
		return nil, nil, fmt.Errorf("no session of %q", c.Via)
	}
	frame := map[string]any{"modelId": c.Model, "path": c.Path, "method": c.method(), "headers": map[string]string{}}
	if c.Body != "" {
		frame["headers"] = map[string]string{"Content-Type": "application/json"}
		frame["body"] = []byte(c.Body) // base64 on the wire
	}
	payload, err := json.Marshal(frame)
	if err != nil {
		return nil, nil, err
	}
	return func(w *worker, onHead func()) (int, int64, error) {
		stream, err := s.OpenStream()
		if err != nil {
			return 0, 0, err
		}
		defer stream.Close()
		if !w.deadline.IsZero() {
			stream.SetDeadline(w.deadline)
		}
		if err := writeFrame(stream, frameRequest, payload); err != nil {
			return 0, 0, err
		}
		status, body := 0, int64(0)
		for {
			t, p, err := w.fr.next(stream)
			if err == io.EOF {
				err = errors.New("stream ended before the end frame")
			}
			if err != nil {
				return status, body, err
			}
			switch t {
			case frameHeader:
				var h struct {
					Status int `json:"status"`
				}
				if err := json.Unmarshal(p, &h); err != nil {
					return status, body, fmt.Errorf("header frame: %v", err)
				}
				status = h.Status
				if onHead != nil {
					onHead()
				}
			case frameData:
				body += int64(len(p))
			case frameEnd:
				return status, body, nil
			case frameError:
				return status, body, fmt.Errorf("error frame: %s", p)
			default:
				return status, body, fmt.Errorf("unexpected frame type %d", t)
			}
		}
	}, func() {}, nil
}

// directExchange is plain HTTP to the backend with keep-alive, conc
// connections at most.
func directExchange(c command, conc int) (exchange, func(), error) {
	transport := &http.Transport{MaxIdleConns: conc, MaxIdleConnsPerHost: conc, IdleConnTimeout: time.Minute}
	client := &http.Client{Transport: transport, Timeout: c.timeout()}
	url := strings.TrimRight(c.Direct, "/") + c.Path
	return func(w *worker, onHead func()) (int, int64, error) {
		var body io.Reader
		if c.Body != "" {
			body = strings.NewReader(c.Body)
		}
		req, err := http.NewRequest(c.method(), url, body)
		if err != nil {
			return 0, 0, err
		}
		if c.Body != "" {
			req.Header.Set("Content-Type", "application/json")
		}
		resp, err := client.Do(req)
		if err != nil {
			return 0, 0, err
		}
		defer resp.Body.Close()
		if onHead != nil {
			onHead()
		}
		if w.buf == nil {
			w.buf = make([]byte, 256*1024)
		}
		var n int64
		for {
			k, err := resp.Body.Read(w.buf)
			n += int64(k)
			if err == io.EOF {
				return resp.StatusCode, n, nil
			}
			if err != nil {
				return resp.StatusCode, n, err
			}
		}
	}, transport.CloseIdleConnections, nil
}

// bulk: one request, its whole answer timed from the request to the end.
func (g *gateway) bulk(c command) (event, error) {
	ex, done, err := g.exchangeFor(c, 1)
	if err != nil {
		return nil, err
	}
	defer done()
	w := &worker{deadline: time.Now().Add(c.timeout())}
	start := time.Now()
	status, n, err := ex(w, nil)
	e := event{"bytes": n, "seconds": time.Since(start).Seconds(), "status": status}
	if err != nil {
		e["error"] = err.Error()
	}
	return e, nil
}

// small: conc workers in a closed loop for warmup+seconds; the answers that
// complete within the last `seconds` count, with their latencies.
func (g *gateway) small(c command) (event, error) {
	if c.Conc < 1 || c.Seconds <= 0 {
		return nil, errors.New("small needs conc and seconds")
	}
	ex, done, err := g.exchangeFor(c, c.Conc)
	if err != nil {
		return nil, err
	}
	defer done()
	start := time.Now()
	from := start.Add(time.Duration(c.Warmup * float64(time.Second)))
	end := from.Add(time.Duration(c.Seconds * float64(time.Second)))

	var mu sync.Mutex
	latencies := make([]int64, 0, 1<<16)
	var failures int64
	firstErr := ""
	var wg sync.WaitGroup
	for i := 0; i < c.Conc; i++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			w := &worker{deadline: end.Add(10 * time.Second)}
			mine := make([]int64, 0, 4096)
			var failed int64
			lastErr := ""
			for {
				t0 := time.Now()
				if !t0.Before(end) {
					break
				}
				status, n, err := ex(w, nil)
				t1 := time.Now()
				if err == nil && status != 200 {
					err = fmt.Errorf("status %d", status)
				}
				if err == nil && c.Expect > 0 && n != c.Expect {
					err = fmt.Errorf("body of %d bytes, expected %d", n, c.Expect)
				}
				if err != nil {
					failed++
					lastErr = err.Error()
					if failed > 100 {
						break // the path is broken: stop hammering it
					}
					continue
				}
				if !t1.Before(from) && !t1.After(end) {
					mine = append(mine, t1.Sub(t0).Nanoseconds())
				}
			}
			mu.Lock()
			latencies = append(latencies, mine...)
			failures += failed
			if firstErr == "" {
				firstErr = lastErr
			}
			mu.Unlock()
		}()
	}
	wg.Wait()
	return event{"requests": len(latencies), "failures": failures, "seconds": c.Seconds,
		"latencies": latencies, "error": firstErr}, nil
}

// slow: `streams` requests, opened evenly over rampMs (0: all at once), each
// answered slowly; "open" is printed once every one of them has its answer's
// head.
func (g *gateway) slow(c command) (event, error) {
	if c.Streams < 1 {
		return nil, errors.New("slow needs streams")
	}
	ex, done, err := g.exchangeFor(c, c.Streams)
	if err != nil {
		return nil, err
	}
	defer done()
	deadline := time.Now().Add(c.timeout())
	var heads, completed, failures, bytes, longest int64
	var errOnce sync.Once
	firstErr := ""
	var wg sync.WaitGroup
	start := time.Now()
	ramp := time.Duration(c.RampMs * float64(time.Millisecond))
	for i := 0; i < c.Streams; i++ {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			time.Sleep(start.Add(ramp * time.Duration(i) / time.Duration(c.Streams)).Sub(time.Now()))
			w := &worker{deadline: deadline}
			t0 := time.Now()
			status, n, err := ex(w, func() {
				if atomic.AddInt64(&heads, 1) == int64(c.Streams) {
					g.emit(event{"event": "open", "streams": c.Streams})
				}
			})
			if err == nil && status != 200 {
				err = fmt.Errorf("status %d", status)
			}
			atomic.AddInt64(&bytes, n)
			if err != nil {
				atomic.AddInt64(&failures, 1)
				errOnce.Do(func() { firstErr = err.Error() })
				return
			}
			atomic.AddInt64(&completed, 1)
			d := time.Since(t0).Nanoseconds()
			for {
				old := atomic.LoadInt64(&longest)
				if d <= old || atomic.CompareAndSwapInt64(&longest, old, d) {
					break
				}
			}
		}(i)
	}
	wg.Wait()
	return event{"completed": completed, "failures": failures, "bytes": bytes, "heads": heads,
		"seconds": time.Since(start).Seconds(), "longest": float64(longest) / 1e9, "error": firstErr}, nil
}
