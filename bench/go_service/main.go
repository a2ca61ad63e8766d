// go-service: a stand-in for the Corvane service's tunnel side, for the tunnel benchmark only. It
// accepts one connector's WebSocket upgrade (plain or TLS), runs the HELLO/AUTH/WELCOME sign-in
// with the tunnel key, yamux in the server role over binary messages of whole frames, answers
// every DECLARE by holding all routes, and for each route listens on a loopback port of its own:
// every connection made there becomes a stream with OPEN, copied both ways once OPENED arrives.
//
// Every session, stream and copy runs on goroutines of its own, so on a machine with several
// cores the service does not cap the connector it measures. The wire helpers are those of
// bench/go_connector (kept in step by hand; both are benchmark tools).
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
	"crypto/sha256"
	"encoding/binary"
	"encoding/hex"
	"encoding/json"
	"errors"
	"fmt"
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
)

const (
	protocolName    = "corvane-rerudad.v1"
	protocolVersion = 1
	keyIDLabel      = "corvane-rerudad.v1 tunnel-key:"
	authLabel       = "corvane-rerudad.v1 client auth"
	serverLabel     = "corvane-rerudad.v1 server accept"

	maxSignInMessage = 4096
	maxStreamMessage = 65536
	maxBinaryMessage = 65536
	maxDataFrame     = 32768
	frameHeaderSize  = 12
	nonceSize        = 32

	messageWriteTime = 45 * time.Second
	closeTimeout     = 1 * time.Second
	signInTimeout    = 30 * time.Second
	// DATA frames carry at most 32768 bytes, so no write into a stream may be larger.
	copyBufferSize = 32 * 1024
)

var logger = log.New(os.Stderr, "go-service: ", log.LstdFlags|log.Lmicroseconds)

// ---- MACs ----

func keyID(key string) string {
	sum := sha256.Sum256([]byte(keyIDLabel + key))
	return hex.EncodeToString(sum[:8])
}

func isHex(s string, n int) bool {
	if len(s) != n || n == 0 {
		return false
	}
	for i := 0; i < len(s); i++ {
		c := s[i]
		if !(c >= '0' && c <= '9' || c >= 'a' && c <= 'f') {
			return false
		}
	}
	return true
}

type claim struct {
	slot, lane  int64
	keyID       string
	clientNonce []byte // raw
	proto       int64
	version     string
	sessionID   string // WELCOME's
	maxLanes    int64  // WELCOME's
}

func u32(v int64) []byte {
	var b [4]byte
	binary.BigEndian.PutUint32(b[:], uint32(v))
	return b[:]
}

func putItem(out []byte, item []byte) []byte {
	out = append(out, u32(int64(len(item)))...)
	return append(out, item...)
}

// The label, then claim items 1 to 9, each framed as length then bytes.
func claimFields(label string, serverNonce []byte, helloText string, c claim) ([]byte, error) {
	if len(serverNonce) != nonceSize || len(c.clientNonce) != nonceSize {
		return nil, fmt.Errorf("nonces are %d bytes", nonceSize)
	}
	if c.slot < 1 || c.slot > 250 || !isHex(c.keyID, 16) {
		return nil, errors.New("slot or key id out of range")
	}
	helloSum := sha256.Sum256([]byte(helloText))
	data := []byte(label)
	data = putItem(data, serverNonce)
	data = putItem(data, c.clientNonce)
	data = putItem(data, u32(c.slot))
	data = putItem(data, u32(c.lane))
	data = putItem(data, []byte(c.keyID))
	data = putItem(data, []byte(protocolName))
	data = putItem(data, u32(c.proto))
	data = putItem(data, []byte(c.version))
	data = putItem(data, helloSum[:])
	return data, nil
}

func tag(key string, data []byte) string {
	m := hmac.New(sha256.New, []byte(key))
	m.Write(data)
	return hex.EncodeToString(m.Sum(nil))
}

func authMAC(key string, serverNonce []byte, helloText string, c claim) (string, error) {
	data, err := claimFields(authLabel, serverNonce, helloText, c)
	if err != nil {
		return "", err
	}
	return tag(key, data), nil
}

func serverMAC(key string, serverNonce []byte, helloText, authText string, c claim) (string, error) {
	data, err := claimFields(serverLabel, serverNonce, helloText, c)
	if err != nil {
		return "", err
	}
	authSum := sha256.Sum256([]byte(authText))
	data = putItem(data, authSum[:])
	data = putItem(data, []byte(c.sessionID))
	data = putItem(data, u32(c.maxLanes))
	return tag(key, data), nil
}

// messageType reads the "type" member; false when the text is not an object with a string type.
func messageType(text []byte) (string, bool) {
	var head struct {
		Type *string `json:"type"`
	}
	if err := json.Unmarshal(text, &head); err != nil || head.Type == nil {
		return "", false
	}
	return *head.Type, true
}

// frameSize is the size of the whole frame at the start of b: 0 while its header is incomplete.
func frameSize(h []byte) (int, error) {
	if len(h) < frameHeaderSize {
		return 0, nil
	}
	if h[1] != 0 { // only DATA carries a payload
		return frameHeaderSize, nil
	}
	n := binary.BigEndian.Uint32(h[8:12])
	if n > maxDataFrame {
		return 0, fmt.Errorf("a DATA frame of %d bytes", n)
	}
	return frameHeaderSize + int(n), nil
}

// checkMessage holds a binary message to the tunnel's rules: at most 65536 bytes of whole,
// well-formed yamux frames.
func checkMessage(m []byte) error {
	if len(m) > maxBinaryMessage {
		return fmt.Errorf("message of %d bytes exceeds %d", len(m), maxBinaryMessage)
	}
	for at := 0; at < len(m); {
		if len(m)-at < frameHeaderSize {
			return errors.New("message ends inside a frame header")
		}
		h := m[at : at+frameHeaderSize]
		typ, flags := h[1], binary.BigEndian.Uint16(h[2:4])
		id, length := binary.BigEndian.Uint32(h[4:8]), binary.BigEndian.Uint32(h[8:12])
		if h[0] != 0 {
			return fmt.Errorf("frame version %d", h[0])
		}
		if typ > 3 {
			return fmt.Errorf("unknown frame type %d", typ)
		}
		if flags >= 16 {
			return fmt.Errorf("unknown flags %#x", flags)
		}
		switch typ {
		case 2:
			if id != 0 || (flags != 1 && flags != 2) {
				return errors.New("a PING is SYN or ACK on stream 0")
			}
		case 3:
			if id != 0 {
				return errors.New("a GO_AWAY off stream 0")
			}
		default:
			if id == 0 {
				return errors.New("a stream frame on stream 0")
			}
			if typ == 0 && length > maxDataFrame {
				return fmt.Errorf("DATA frame of %d bytes exceeds %d", length, maxDataFrame)
			}
		}
		at += frameHeaderSize
		if typ == 0 {
			if uint32(len(m)-at) < length {
				return errors.New("message ends inside a DATA payload")
			}
			at += int(length)
		}
	}
	return nil
}

// wsConn carries yamux over binary WebSocket messages that hold whole frames only. yamux writes
// each frame as a header and then its body, so a write that ends inside a frame is held until
// the rest arrives; every write sends the whole frames it completes, packed into messages of at
// most 65536 bytes. yamux has a single sending goroutine and a single reader.
type wsConn struct {
	ws      *websocket.Conn
	unread  []byte // the rest of the message being read
	message []byte // storage of the last message read
	held    []byte // the start of a frame not yet whole

	closeOnce sync.Once
	mu        sync.Mutex
	closed    bool
	first     error // the first failure in either direction, not counting our own close

	tallies sync.Map // stream id -> *tally, of what the peer sent on each stream
}

func (c *wsConn) fail(err error) error {
	c.mu.Lock()
	if c.first == nil && !c.closed {
		c.first = err
	}
	c.mu.Unlock()
	return err
}

func (c *wsConn) cause() error {
	c.mu.Lock()
	defer c.mu.Unlock()
	return c.first
}

func newWSConn(ws *websocket.Conn) *wsConn {
	ws.SetReadLimit(maxBinaryMessage)
	return &wsConn{ws: ws, message: make([]byte, 0, maxBinaryMessage+1)}
}

func (c *wsConn) Read(p []byte) (int, error) {
	n, err := c.read(p)
	if err != nil {
		return n, c.fail(err)
	}
	return n, nil
}

func (c *wsConn) read(p []byte) (int, error) {
	for len(c.unread) == 0 {
		typ, r, err := c.ws.NextReader()
		if err != nil {
			return 0, err
		}
		if typ != websocket.BinaryMessage {
			return 0, errors.New("a text message after WELCOME")
		}
		// One spare byte beyond the largest message, so that an oversized one shows.
		m := c.message[:0]
		for len(m) < cap(m) {
			n, err := r.Read(m[len(m):cap(m)])
			m = m[:len(m)+n]
			if err == io.EOF {
				break
			}
			if err != nil {
				return 0, err
			}
		}
		c.message = m
		if err := checkMessage(m); err != nil {
			return 0, err
		}
		c.observe(m)
		c.unread = m
	}
	n := copy(p, c.unread)
	c.unread = c.unread[n:]
	return n, nil
}

// send writes one message made of two consecutive pieces (held bytes, then fresh ones).
func (c *wsConn) send(a, b []byte) error {
	c.ws.SetWriteDeadline(time.Now().Add(messageWriteTime))
	w, err := c.ws.NextWriter(websocket.BinaryMessage)
	if err != nil {
		return err
	}
	if len(a) > 0 {
		if _, err := w.Write(a); err != nil {
			return err
		}
	}
	if len(b) > 0 {
		if _, err := w.Write(b); err != nil {
			return err
		}
	}
	return w.Close()
}

func (c *wsConn) Write(b []byte) (int, error) {
	n, err := c.write(b)
	if err != nil {
		return n, c.fail(err)
	}
	return n, nil
}

func (c *wsConn) write(b []byte) (int, error) {
	held := c.held
	total := len(held) + len(b)
	// piece returns [from, to) of held ++ b as two slices, without copying.
	piece := func(from, to int) ([]byte, []byte) {
		if to <= len(held) {
			return held[from:to], nil
		}
		if from >= len(held) {
			return nil, b[from-len(held) : to-len(held)]
		}
		return held[from:], b[:to-len(held)]
	}
	var header [frameHeaderSize]byte
	start, end := 0, 0 // of the message being collected; of the whole frames so far
	for total-end >= frameHeaderSize {
		x, y := piece(end, end+frameHeaderSize)
		copy(header[copy(header[:], x):], y)
		size, err := frameSize(header[:])
		if err != nil {
			return 0, err
		}
		if total-end < size {
			break
		}
		if end+size-start > maxBinaryMessage {
			if err := c.send(piece(start, end)); err != nil {
				return 0, err
			}
			start = end
		}
		end += size
	}
	if end > start {
		if err := c.send(piece(start, end)); err != nil {
			return 0, err
		}
	}
	// What stays is a suffix of held ++ b; the held part of it moves down in place.
	x, y := piece(end, total)
	c.held = append(append(c.held[:0], x...), y...)
	return len(b), nil
}

func (c *wsConn) Close() error {
	c.closeOnce.Do(func() {
		c.mu.Lock()
		c.closed = true
		c.mu.Unlock()
		c.ws.WriteControl(websocket.CloseMessage,
			websocket.FormatCloseMessage(websocket.CloseNormalClosure, "normal"),
			time.Now().Add(closeTimeout))
	})
	return c.ws.Close()
}

func encodeMessage(v interface{}) ([]byte, error) {
	body, err := json.Marshal(v)
	if err != nil {
		return nil, err
	}
	if len(body) > maxStreamMessage {
		return nil, fmt.Errorf("a stream message carries at most %d bytes", maxStreamMessage)
	}
	out := make([]byte, 4, 4+len(body))
	binary.BigEndian.PutUint32(out, uint32(len(body)))
	return append(out, body...), nil
}

// readMessage reads one length-prefixed stream message and gives its type and body.
func readMessage(r io.Reader) (string, []byte, error) {
	var prefix [4]byte
	if _, err := io.ReadFull(r, prefix[:]); err != nil {
		return "", nil, err
	}
	n := binary.BigEndian.Uint32(prefix[:])
	if n > maxStreamMessage {
		return "", nil, fmt.Errorf("a stream message of %d bytes", n)
	}
	body := make([]byte, n)
	if _, err := io.ReadFull(r, body); err != nil {
		return "", nil, err
	}
	typ, ok := messageType(body)
	if !ok {
		return "", nil, errors.New("a stream message is not a JSON object with a type")
	}
	return typ, body, nil
}

// ---- The service ----

type auth struct {
	ClientNonce string `json:"client_nonce"`
	KeyID       string `json:"key_id"`
	Lane        int64  `json:"lane"`
	MAC         string `json:"mac"`
	Proto       int64  `json:"proto"`
	Slot        int64  `json:"slot"`
	Type        string `json:"type"`
	Version     string `json:"version"`
}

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
	nonceHex := randomHex(nonceSize)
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
	var a auth
	if typ != websocket.TextMessage || json.Unmarshal(authText, &a) != nil || a.Type != "auth" {
		return errors.New("the first message is not AUTH")
	}
	clientNonce, err := hex.DecodeString(a.ClientNonce)
	if err != nil {
		return errors.New("AUTH's client nonce is not hex")
	}
	c := claim{slot: a.Slot, lane: a.Lane, keyID: a.KeyID, clientNonce: clientNonce,
		proto: a.Proto, version: a.Version}
	expected, err := authMAC(s.key, serverNonce, helloText, c)
	if err != nil || a.KeyID != keyID(s.key) || !hmac.Equal([]byte(expected), []byte(a.MAC)) {
		ws.WriteMessage(websocket.TextMessage,
			[]byte(`{"code":"key_refused","max_proto":1,"min_proto":1,"type":"refused"}`))
		return errors.New("AUTH's key or MAC is wrong")
	}
	c.sessionID = randomHex(8)
	c.maxLanes = 1
	mac, err := serverMAC(s.key, serverNonce, helloText, string(authText), c)
	if err != nil {
		return err
	}
	welcome, _ := json.Marshal(map[string]interface{}{"mac": mac, "max_lanes": 1,
		"session_id": c.sessionID, "type": "welcome"})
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
	Subprotocols:    []string{protocolName},
	ReadBufferSize:  maxBinaryMessage,
	WriteBufferSize: maxBinaryMessage,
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
		typ, body, err := readMessage(control)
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
		answer, _ := encodeMessage(map[string]interface{}{"held": d.Routes,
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
	open, _ := encodeMessage(map[string]string{"route": spec, "type": "open"})
	if _, err := stream.Write(open); err != nil {
		return
	}
	typ, body, err := readMessage(stream)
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
