// go-service: a stand-in for the Corvane service's tunnel side, for the tunnel benchmark only. It
// accepts one connector's WebSocket upgrade (plain or TLS), runs the HELLO/AUTH/WELCOME sign-in
// with the tunnel key, yamux in the server role over binary messages of whole frames, answers
// every DECLARE by holding all routes, and for each route listens on a loopback port of its own:
// every connection made there becomes a stream with OPEN, copied both ways once OPENED arrives.
//
// Every session, stream and copy runs on goroutines of its own, so on a machine with several
// cores the service does not cap the connector it measures. The wire helpers (MACs, the
// WebSocket carrier, stream messages) are corvane/tunnelwire's, shared with bench/go_connector.
//
//	GO_SERVICE_KEY       the tunnel key the service expects (MAC key)
//	GO_SERVICE_CERT      PEM certificate chain; with GO_SERVICE_CERT_KEY: serve TLS
//	GO_SERVICE_CERT_KEY  PEM private key
//	GO_SERVICE_REPORT    JSON lines: {"event":"service","port":N} once listening, then
//	                     {"event":"listen","route":spec,"port":N} for every route held
//
// Runs until SIGTERM or SIGINT.
package main

import (
	"crypto/hmac"
	"crypto/rand"
	"encoding/binary"
	"encoding/hex"
	"encoding/json"
	"errors"
	"io"
	"log"
	"net"
	"net/http"
	"os"
	"os/signal"
	"sync"
	"sync/atomic"
	"syscall"
	"time"

	"github.com/gorilla/websocket"
	"github.com/hashicorp/yamux"

	"corvane/tunnelwire"
)

const (
	maxSignInMessage = 4096
	frameHeaderSize  = 12
	signInTimeout    = 30 * time.Second
	// DATA frames carry at most 32768 bytes, so no write into a stream may be larger.
	copyBufferSize = 32 * 1024
)

var logger = log.New(os.Stderr, "go-service: ", log.LstdFlags|log.Lmicroseconds)

// ---- The WebSocket, with what the peer sent on each stream ----

// wsConn is the tunnel's WebSocket carrier with a tally, per stream, of what the peer sent.
type wsConn struct {
	*tunnelwire.Conn
	tallies sync.Map // stream id -> *tally
}

func newWSConn(ws *websocket.Conn) *wsConn {
	c := &wsConn{Conn: tunnelwire.NewConn(ws)}
	c.Conn.Observe = c.observe
	return c
}

// ---- The service ----

type service struct {
	key      string
	reportMu sync.Mutex
	report   *os.File
}

func (s *service) emit(event map[string]interface{}) {
	if s.report == nil {
		return
	}
	line, _ := json.Marshal(event)
	s.reportMu.Lock()
	defer s.reportMu.Unlock()
	s.report.Write(append(line, '\n'))
}

func randomHex(n int) string {
	b := make([]byte, n)
	if _, err := rand.Read(b); err != nil {
		panic(err)
	}
	return hex.EncodeToString(b)
}

// signIn sends HELLO, checks AUTH's key id and MAC and answers WELCOME with the server's MAC.
func (s *service) signIn(ws *websocket.Conn) error {
	ws.SetReadLimit(maxSignInMessage)
	deadline := time.Now().Add(signInTimeout)
	ws.SetReadDeadline(deadline)
	ws.SetWriteDeadline(deadline)
	defer ws.SetReadDeadline(time.Time{})
	defer ws.SetWriteDeadline(time.Time{})
	nonceHex := randomHex(tunnelwire.NonceSize)
	serverNonce, _ := hex.DecodeString(nonceHex)
	helloText := `{"limits":{"max_data_frame":32768,"max_message":65536,"max_routes":64,` +
		`"max_streams":4096,"max_streams_per_route":256,"stream_open_burst":1000,` +
		`"stream_opens_per_second":1000},"max_lanes":1,"max_proto":1,"min_proto":1,"ping_s":20,` +
		`"server_nonce":"` + nonceHex + `","type":"hello"}`
	if err := ws.WriteMessage(websocket.TextMessage, []byte(helloText)); err != nil {
		return err
	}
	typ, authText, err := ws.ReadMessage()
	if err != nil {
		return err
	}
	var a tunnelwire.Auth
	if typ != websocket.TextMessage || json.Unmarshal(authText, &a) != nil || a.Type != "auth" {
		return errors.New("the first message is not AUTH")
	}
	clientNonce, err := hex.DecodeString(a.ClientNonce)
	if err != nil {
		return errors.New("AUTH's client nonce is not hex")
	}
	c := tunnelwire.Claim{Slot: a.Slot, Lane: a.Lane, KeyID: a.KeyID, ClientNonce: clientNonce,
		Proto: a.Proto, Version: a.Version}
	expected, err := tunnelwire.AuthMAC(s.key, serverNonce, helloText, c)
	if err != nil || a.KeyID != tunnelwire.KeyID(s.key) || !hmac.Equal([]byte(expected), []byte(a.MAC)) {
		ws.WriteMessage(websocket.TextMessage,
			[]byte(`{"code":"key_refused","max_proto":1,"min_proto":1,"type":"refused"}`))
		return errors.New("AUTH's key or MAC is wrong")
	}
	c.SessionID = randomHex(8)
	c.MaxLanes = 1
	mac, err := tunnelwire.ServerMAC(s.key, serverNonce, helloText, string(authText), c)
	if err != nil {
		return err
	}
	welcome, _ := json.Marshal(map[string]interface{}{"mac": mac, "max_lanes": 1,
		"session_id": c.SessionID, "type": "welcome"})
	return ws.WriteMessage(websocket.TextMessage, welcome)
}

func yamuxConfig() *yamux.Config {
	cfg := yamux.DefaultConfig()
	cfg.AcceptBacklog = 256
	cfg.EnableKeepAlive = false
	cfg.ConnectionWriteTimeout = 40 * time.Second
	cfg.MaxStreamWindowSize = 256 * 1024
	cfg.LogOutput = io.Discard
	return cfg
}

var upgrader = websocket.Upgrader{
	Subprotocols:    []string{tunnelwire.ProtocolName},
	ReadBufferSize:  tunnelwire.MaxBinaryMessage,
	WriteBufferSize: tunnelwire.MaxBinaryMessage,
	CheckOrigin:     func(*http.Request) bool { return true },
}

func (s *service) ServeHTTP(w http.ResponseWriter, r *http.Request) {
	ws, err := upgrader.Upgrade(w, r, nil)
	if err != nil {
		return
	}
	if err := s.signIn(ws); err != nil {
		logger.Printf("sign-in failed: %v", err)
		ws.Close()
		return
	}
	conn := newWSConn(ws)
	mux, err := yamux.Server(conn, yamuxConfig())
	if err != nil {
		conn.Close()
		return
	}
	defer mux.Close()
	control, err := mux.AcceptStream()
	if err != nil {
		return
	}
	var listeners []net.Listener
	defer func() {
		for _, l := range listeners {
			l.Close()
		}
	}()
	exposed := map[string]bool{}
	for {
		typ, body, err := tunnelwire.ReadMessage(control)
		if err != nil {
			return
		}
		if typ != "declare" {
			continue
		}
		var d struct {
			Routes []string `json:"routes"`
		}
		if json.Unmarshal(body, &d) != nil {
			return
		}
		answer, _ := tunnelwire.EncodeMessage(map[string]interface{}{"held": d.Routes,
			"refused": map[string]string{}, "type": "declared"})
		if _, err := control.Write(answer); err != nil {
			return
		}
		for _, spec := range d.Routes {
			if exposed[spec] {
				continue
			}
			exposed[spec] = true
			l, err := net.Listen("tcp", "127.0.0.1:0")
			if err != nil {
				logger.Printf("listen for %s: %v", spec, err)
				continue
			}
			listeners = append(listeners, l)
			s.emit(map[string]interface{}{"event": "listen", "route": spec,
				"port": l.Addr().(*net.TCPAddr).Port})
			go s.expose(mux, conn, l, spec)
		}
	}
}

func (s *service) expose(mux *yamux.Session, conn *wsConn, l net.Listener, spec string) {
	for {
		c, err := l.Accept()
		if err != nil {
			return
		}
		go s.bridge(mux, conn, c.(*net.TCPConn), spec)
	}
}

// writerOnly hides ReadFrom, so io.CopyBuffer uses its own buffer whichever way it copies.
type writerOnly struct{ io.Writer }

// bridge opens a stream for one outside connection, sends OPEN, waits for OPENED and copies both
// ways; each side's end of input half-closes the other.
func (s *service) bridge(mux *yamux.Session, conn *wsConn, outside *net.TCPConn, spec string) {
	defer outside.Close()
	outside.SetNoDelay(true)
	stream, err := mux.OpenStream()
	if err != nil {
		return
	}
	defer stream.Close()
	open, _ := tunnelwire.EncodeMessage(map[string]string{"route": spec, "type": "open"})
	if _, err := stream.Write(open); err != nil {
		return
	}
	typ, body, err := tunnelwire.ReadMessage(stream)
	if err != nil || typ != "opened" {
		logger.Printf("stream for %s not opened: %s %v", spec, typ, err)
		return
	}
	done := make(chan struct{})
	go func() {
		defer close(done)
		buf := make([]byte, copyBufferSize)
		// OPENED, already read, was DATA too.
		in := &finishedReader{stream: stream, t: conn.tally(stream.StreamID()),
			read: int64(4 + len(body)), closed: mux.CloseChan()}
		if _, err := io.CopyBuffer(writerOnly{outside}, in, buf); err != nil {
			outside.Close()
			return
		}
		outside.CloseWrite()
	}()
	buf := make([]byte, copyBufferSize)
	io.CopyBuffer(writerOnly{stream}, outside, buf)
	stream.Close()
	<-done
}

func main() {
	s := &service{key: os.Getenv("GO_SERVICE_KEY")}
	if s.key == "" {
		logger.Print("GO_SERVICE_KEY is not set")
		os.Exit(2)
	}
	if path := os.Getenv("GO_SERVICE_REPORT"); path != "" {
		f, err := os.OpenFile(path, os.O_CREATE|os.O_WRONLY|os.O_APPEND, 0o600)
		if err != nil {
			logger.Print(err)
			os.Exit(2)
		}
		s.report = f
	}
	l, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		logger.Print(err)
		os.Exit(2)
	}
	server := &http.Server{Handler: s}
	cert, certKey := os.Getenv("GO_SERVICE_CERT"), os.Getenv("GO_SERVICE_CERT_KEY")
	go func() {
		var err error
		if cert != "" {
			err = server.ServeTLS(l, cert, certKey)
		} else {
			err = server.Serve(l)
		}
		if err != nil && err != http.ErrServerClosed {
			logger.Print(err)
			os.Exit(1)
		}
	}()
	s.emit(map[string]interface{}{"event": "service", "port": l.Addr().(*net.TCPAddr).Port})
	stop := make(chan os.Signal, 1)
	signal.Notify(stop, syscall.SIGTERM, syscall.SIGINT)
	<-stop
	server.Close()
}

// ---- Half-close on this yamux version ----

// tally counts the DATA bytes the peer sent on one stream and whether it sent FIN. This yamux
// version's Stream.Read returns io.EOF after a local Close as soon as its buffer is empty, even
// though the peer has not closed; the service half-closes first (the outside client finished
// sending), so the rest of the echo would be cut off. The tally tells a real end from that one.
type tally struct {
	data atomic.Int64
	fin  atomic.Bool
}

func (c *wsConn) tally(id uint32) *tally {
	t, _ := c.tallies.LoadOrStore(id, &tally{})
	return t.(*tally)
}

// observe records a checked message's DATA lengths and FIN flags, before yamux sees them.
func (c *wsConn) observe(m []byte) {
	for at := 0; at+frameHeaderSize <= len(m); {
		h := m[at : at+frameHeaderSize]
		typ, flags := h[1], binary.BigEndian.Uint16(h[2:4])
		id, length := binary.BigEndian.Uint32(h[4:8]), binary.BigEndian.Uint32(h[8:12])
		at += frameHeaderSize
		if typ == 0 {
			if length > 0 {
				c.tally(id).data.Add(int64(length))
			}
			at += int(length)
		}
		if (typ == 0 || typ == 1) && flags&4 != 0 {
			c.tally(id).fin.Store(true)
		}
	}
}

// finishedReader reads a stream until the peer's FIN and every DATA byte before it are read.
type finishedReader struct {
	stream *yamux.Stream
	t      *tally
	read   int64
	closed <-chan struct{} // the session's end
}

func (r *finishedReader) Read(p []byte) (int, error) {
	for {
		n, err := r.stream.Read(p)
		r.read += int64(n)
		if err != io.EOF || (r.t.fin.Load() && r.read >= r.t.data.Load()) {
			return n, err
		}
		if n > 0 {
			return n, nil
		}
		select {
		case <-r.closed:
			return 0, io.EOF
		case <-time.After(100 * time.Microsecond):
		}
	}
}
