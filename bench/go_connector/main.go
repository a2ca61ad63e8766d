// go-connector: a tunnel connector written in Go on hashicorp/yamux and gorilla/websocket, for
// comparing throughput, latency and memory with rerudad. It speaks the same protocol on the wire:
// a WebSocket upgrade with the tunnel's subprotocol, the HELLO/AUTH/WELCOME sign-in, yamux in the
// client role over binary messages of whole frames, DECLARE on the first stream it opens, and
// OPEN/OPENED on every stream the service opens, then bytes copied both ways.
//
// It has no policy ceiling, guard, control API or state: the routes are declared as given.
//
//	CORVANE_ENDPOINT     http(s):// or ws(s):// URL of the service
//	RERUDAD_SLOT         1 to 250
//	RERUDAD_TUNNEL_KEY   the tunnel key (MAC key, never sent)
//	SSL_CERT_FILE        PEM trust anchors for wss (read by crypto/x509 itself)
//	GO_CONNECTOR_ROUTES  comma-separated route specs, R:<listen IPv4>:<port>:<host>:<port>
//
// Logs one line per event to stderr; runs until SIGTERM or SIGINT.
package main

import (
	"context"
	"crypto/hmac"
	"crypto/rand"
	"crypto/tls"
	"encoding/hex"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"log"
	"net"
	"net/http"
	"net/url"
	"os"
	"os/signal"
	"regexp"
	"sort"
	"strconv"
	"strings"
	"sync/atomic"
	"syscall"
	"time"

	"github.com/gorilla/websocket"
	"github.com/hashicorp/yamux"

	"corvane/tunnelwire"
)

// Fixed values of the protocol; the labels are MAC inputs and must match the service's bytes.
const (
	protocolVersion  = 1
	maxSignInMessage = 4096
	maxStreamMessage = 65536 // JSON body, without its 4-byte prefix

	version = "go-connector"
)

// The timings rerudad runs with.
const (
	handshakeTimeout = 45 * time.Second
	signInTimeout    = 30 * time.Second
	openTimeout      = 10 * time.Second // OPEN's arrival on a fresh stream
	dialTimeout      = 15 * time.Second
	keepAlive        = 20 * time.Second
	minRetry         = 1 * time.Second
	maxRetry         = 10 * time.Second
	rejectedRetry    = 30 * time.Second
	refusedRetry     = 10 * time.Second
	refusedMaxRetry  = 600 * time.Second
	streamsPerRoute  = 256
	copyBufferSize   = 32 * 1024
)

var streamRefusalCodes = map[string]bool{
	"not_declared": true, "not_allowed": true, "blocked": true, "dial_failed": true,
	"too_many_streams": true, "rate_limited": true,
}

var logger = log.New(os.Stderr, "go-connector: ", log.LstdFlags|log.Lmicroseconds)

// ---- Sign-in messages ----

type limits struct {
	MaxDataFrame         int64 `json:"max_data_frame"`
	MaxMessage           int64 `json:"max_message"`
	MaxRoutes            int64 `json:"max_routes"`
	MaxStreams           int64 `json:"max_streams"`
	MaxStreamsPerRoute   int64 `json:"max_streams_per_route"`
	StreamOpenBurst      int64 `json:"stream_open_burst"`
	StreamOpensPerSecond int64 `json:"stream_opens_per_second"`
}

type hello struct {
	Limits      *limits `json:"limits"`
	MaxLanes    int64   `json:"max_lanes"`
	MaxProto    int64   `json:"max_proto"`
	MinProto    int64   `json:"min_proto"`
	PingS       int64   `json:"ping_s"`
	ServerNonce string  `json:"server_nonce"`
}

type welcome struct {
	MAC       string `json:"mac"`
	MaxLanes  int64  `json:"max_lanes"`
	SessionID string `json:"session_id"`
}

type refused struct {
	Code     string `json:"code"`
	MaxProto int64  `json:"max_proto"`
	MinProto int64  `json:"min_proto"`
}

// decodeSignIn gives a *hello, *welcome or *refused (AUTH is never sent to us).
func decodeSignIn(text []byte) (interface{}, error) {
	if len(text) > maxSignInMessage {
		return nil, fmt.Errorf("sign-in message exceeds %d bytes", maxSignInMessage)
	}
	typ, ok := tunnelwire.MessageType(text)
	if !ok {
		return nil, errors.New("not a JSON object")
	}
	switch typ {
	case "hello":
		var h hello
		if err := json.Unmarshal(text, &h); err != nil {
			return nil, fmt.Errorf("malformed hello: %v", err)
		}
		if h.MaxLanes <= 0 || h.MinProto <= 0 || h.MaxProto < h.MinProto ||
			!tunnelwire.IsHex(h.ServerNonce, 2*tunnelwire.NonceSize) {
			return nil, errors.New("malformed hello")
		}
		return &h, nil
	case "welcome":
		var w welcome
		if err := json.Unmarshal(text, &w); err != nil {
			return nil, fmt.Errorf("malformed welcome: %v", err)
		}
		if !tunnelwire.IsHex(w.MAC, 64) || w.MaxLanes <= 0 || !tunnelwire.IsHex(w.SessionID, 16) {
			return nil, errors.New("malformed welcome")
		}
		return &w, nil
	case "refused":
		var r refused
		if err := json.Unmarshal(text, &r); err != nil {
			return nil, fmt.Errorf("malformed refused: %v", err)
		}
		if r.Code == "" {
			return nil, errors.New("refused without a code")
		}
		return &r, nil
	case "auth":
		return nil, errors.New("unexpected Auth")
	}
	return nil, fmt.Errorf("unknown sign-in message type %q", typ)
}

// rejection is an end that waits the longer retry: a refused key or upgrade.
type rejection struct{ text string }

func (r *rejection) Error() string { return r.text }

func rejected(format string, args ...interface{}) error {
	return &rejection{fmt.Sprintf(format, args...)}
}

func refusal(m interface{}) error {
	r, ok := m.(*refused)
	if !ok {
		return fmt.Errorf("sign in: unexpected %T", m)
	}
	switch r.Code {
	case "key_refused", "unknown_slot":
		return rejected("sign-in refused: %s", r.Code)
	case "unsupported_version":
		return fmt.Errorf("sign-in refused: Corvane accepts protocol versions %d to %d, this "+
			"connector speaks %d", r.MinProto, r.MaxProto, protocolVersion)
	}
	return fmt.Errorf("sign-in refused: %s", r.Code)
}

func readSignIn(ws *websocket.Conn) (interface{}, string, error) {
	typ, text, err := ws.ReadMessage()
	if err != nil {
		return nil, "", fmt.Errorf("sign in: %v", err)
	}
	if typ != websocket.TextMessage {
		return nil, "", errors.New("sign in: a binary message before WELCOME")
	}
	m, err := decodeSignIn(text)
	if err != nil {
		return nil, "", fmt.Errorf("sign in: %v", err)
	}
	return m, string(text), nil
}

// signIn runs HELLO, AUTH, WELCOME within one limit and returns WELCOME's session id.
func signIn(ws *websocket.Conn, key string, slot int64) (string, error) {
	ws.SetReadLimit(maxSignInMessage)
	deadline := time.Now().Add(signInTimeout)
	ws.SetReadDeadline(deadline)
	ws.SetWriteDeadline(deadline)
	defer ws.SetReadDeadline(time.Time{})
	defer ws.SetWriteDeadline(time.Time{})

	m, helloText, err := readSignIn(ws)
	if err != nil {
		return "", err
	}
	h, ok := m.(*hello)
	if !ok {
		return "", refusal(m)
	}
	if h.MinProto > protocolVersion || h.MaxProto < protocolVersion {
		return "", fmt.Errorf("Corvane speaks protocol versions %d to %d, this connector speaks %d",
			h.MinProto, h.MaxProto, protocolVersion)
	}
	serverNonce, err := hex.DecodeString(h.ServerNonce)
	if err != nil {
		return "", errors.New("hello: invalid hex in server_nonce")
	}
	clientNonce := make([]byte, tunnelwire.NonceSize)
	if _, err := rand.Read(clientNonce); err != nil {
		return "", err
	}
	c := tunnelwire.Claim{Slot: slot, Lane: 0, KeyID: tunnelwire.KeyID(key), ClientNonce: clientNonce,
		Proto: protocolVersion, Version: version}
	mac, err := tunnelwire.AuthMAC(key, serverNonce, helloText, c)
	if err != nil {
		return "", fmt.Errorf("sign in: %v", err)
	}
	authText, err := json.Marshal(tunnelwire.Auth{ClientNonce: hex.EncodeToString(clientNonce), KeyID: c.KeyID,
		Lane: c.Lane, MAC: mac, Proto: c.Proto, Slot: c.Slot, Type: "auth", Version: c.Version})
	if err != nil {
		return "", err
	}
	if err := ws.WriteMessage(websocket.TextMessage, authText); err != nil {
		return "", fmt.Errorf("send auth: %v", err)
	}

	m, _, err = readSignIn(ws)
	if err != nil {
		return "", err
	}
	w, ok := m.(*welcome)
	if !ok {
		return "", refusal(m)
	}
	c.SessionID = w.SessionID
	c.MaxLanes = w.MaxLanes
	expected, err := tunnelwire.ServerMAC(key, serverNonce, helloText, string(authText), c)
	if err != nil {
		return "", fmt.Errorf("sign in: %v", err)
	}
	if !hmac.Equal([]byte(expected), []byte(w.MAC)) {
		return "", errors.New("its WELCOME carries a MAC this connector's key did not make; check " +
			"CORVANE_ENDPOINT is your Corvane")
	}
	return w.SessionID, nil
}

// ---- Stream messages ----

type declareMsg struct {
	Routes []string `json:"routes"`
	Type   string   `json:"type"`
}

type declaredMsg struct {
	Held    []string          `json:"held"`
	Refused map[string]string `json:"refused"`
}

type openMsg struct {
	Route string `json:"route"`
}

type typeOnly struct {
	Type string `json:"type"`
}

type refusedMsg struct {
	Reason string `json:"reason"`
	Type   string `json:"type"`
}

type goawayMsg struct {
	Reason string `json:"reason"`
}

// ---- Routes ----

var specPattern = regexp.MustCompile(
	`^R:(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}):(\d{1,5}):([A-Za-z0-9.-]+):(\d{1,5})$`)

type route struct {
	spec        string
	destination string // host:port to dial
	open        int32  // streams being served
}

func validPort(s string) bool {
	p, err := strconv.Atoi(s)
	return err == nil && p >= 1 && p <= 65535
}

// parseRoutes reads the route list; specs that are not reverse routes, repeats and what would
// not fit one DECLARE are left out with a log line.
func parseRoutes(text string) ([]string, map[string]*route) {
	var order []string
	routes := map[string]*route{}
	size := len(`{"routes":[],"type":"declare"}`)
	for _, spec := range strings.Split(text, ",") {
		spec = strings.TrimSpace(spec)
		if spec == "" || routes[spec] != nil {
			continue
		}
		m := specPattern.FindStringSubmatch(spec)
		if m == nil || !validPort(m[2]) || !validPort(m[4]) {
			logger.Printf("route refused: %s: not a reverse remote", spec)
			continue
		}
		grows := len(spec) + 2
		if len(order) > 0 {
			grows++
		}
		if size+grows > maxStreamMessage {
			logger.Printf("route refused: %s: the route list is larger than one declaration "+
				"carries", spec)
			continue
		}
		size += grows
		p, _ := strconv.Atoi(m[4])
		host := strings.ToLower(m[3])
		routes[spec] = &route{spec: spec, destination: net.JoinHostPort(host, strconv.Itoa(p))}
		order = append(order, spec)
	}
	return order, routes
}

// ---- The connector ----

type connector struct {
	endpoint string // as configured
	wsURL    string
	key      string
	slot     int64
	order    []string
	routes   map[string]*route
}

// websocketURL rewrites the endpoint as rerudad does: https becomes wss, http becomes ws, wss and
// ws stay; path and query are kept, an empty path is "/".
func websocketURL(endpoint string) (string, error) {
	u, err := url.Parse(endpoint)
	if err != nil {
		return "", fmt.Errorf("CORVANE_ENDPOINT: %v", err)
	}
	var scheme string
	switch strings.ToLower(u.Scheme) {
	case "https", "wss":
		scheme = "wss"
	case "http", "ws":
		scheme = "ws"
	default:
		return "", fmt.Errorf("CORVANE_ENDPOINT must be an https:// URL, got %q", endpoint)
	}
	if u.Hostname() == "" {
		return "", fmt.Errorf("CORVANE_ENDPOINT has no host: %q", endpoint)
	}
	target := u.EscapedPath()
	if target == "" {
		target = "/"
	}
	if u.RawQuery != "" || u.ForceQuery {
		target += "?" + u.RawQuery
	}
	// User info stays out: rerudad never sends it, and gorilla would turn it into a header.
	return scheme + "://" + u.Host + target, nil
}

func (c *connector) dial(ctx context.Context) (*websocket.Conn, error) {
	d := websocket.Dialer{
		Proxy:            http.ProxyFromEnvironment,
		HandshakeTimeout: handshakeTimeout,
		// The system pool honours SSL_CERT_FILE and SSL_CERT_DIR, as rerudad's OpenSSL store does.
		TLSClientConfig: &tls.Config{MinVersion: tls.VersionTLS12},
		Subprotocols:    []string{tunnelwire.ProtocolName},
		ReadBufferSize:  tunnelwire.MaxBinaryMessage,
		// One message of whole frames goes out as one WebSocket frame.
		WriteBufferSize: tunnelwire.MaxBinaryMessage,
	}
	header := http.Header{"User-Agent": []string{"go-connector"}}
	ws, resp, err := d.DialContext(ctx, c.wsURL, header)
	if err != nil {
		if resp != nil {
			switch resp.StatusCode {
			case 302, 303, 307, 401, 403:
				return nil, rejected("Corvane refused the tunnel upgrade (HTTP %d)", resp.StatusCode)
			case 400:
				return nil, errors.New("the upgrade was refused with HTTP 400")
			}
			return nil, fmt.Errorf("websocket: bad handshake (HTTP %s)", resp.Status)
		}
		return nil, fmt.Errorf("websocket: %v", err)
	}
	if ws.Subprotocol() != tunnelwire.ProtocolName {
		ws.UnderlyingConn().Close()
		return nil, fmt.Errorf("the endpoint selected subprotocol %q", ws.Subprotocol())
	}
	return ws, nil
}

func yamuxConfig() *yamux.Config {
	cfg := yamux.DefaultConfig()
	cfg.AcceptBacklog = 256
	cfg.EnableKeepAlive = true
	cfg.KeepAliveInterval = keepAlive
	cfg.ConnectionWriteTimeout = 2 * keepAlive
	cfg.MaxStreamWindowSize = 256 * 1024
	cfg.LogOutput = os.Stderr
	return cfg
}

// session runs one tunnel session until it ends or ctx is done.
func (c *connector) session(ctx context.Context) error {
	ws, err := c.dial(ctx)
	if err != nil {
		return err
	}
	// A stop during sign-in closes the socket under it.
	signedIn := make(chan struct{})
	go func() {
		select {
		case <-ctx.Done():
			ws.UnderlyingConn().Close()
		case <-signedIn:
		}
	}()
	sessionID, err := signIn(ws, c.key, c.slot)
	close(signedIn)
	if err != nil || ctx.Err() != nil {
		ws.UnderlyingConn().Close()
		if err == nil {
			err = ctx.Err()
		}
		return err
	}
	conn := tunnelwire.NewConn(ws)
	mux, err := yamux.Client(conn, yamuxConfig())
	if err != nil {
		conn.Close()
		return fmt.Errorf("yamux: %v", err)
	}
	defer mux.Close()
	go func() {
		select {
		case <-ctx.Done():
			mux.Close()
		case <-mux.CloseChan():
		}
	}()
	control, err := mux.OpenStream()
	if err != nil {
		if cause := conn.Cause(); cause != nil {
			err = cause
		}
		return fmt.Errorf("open the control stream: %v", err)
	}
	logger.Printf("signed in to Corvane: session_id=%s slot=%d protocol=%d endpoint=%s",
		sessionID, c.slot, protocolVersion, c.endpoint)

	go c.acceptStreams(mux)
	c.control(mux, control)
	<-mux.CloseChan()
	if cause := conn.Cause(); cause != nil {
		return fmt.Errorf("tunnel session closed: %v", cause)
	}
	return errors.New("tunnel session closed")
}

// control declares the routes and reads the service's answers; refused routes are declared
// again after a wait that doubles while they stay refused.
func (c *connector) control(mux *yamux.Session, control *yamux.Stream) {
	declare, err := tunnelwire.EncodeMessage(declareMsg{Routes: c.order, Type: "declare"})
	if err == nil {
		_, err = control.Write(declare)
	}
	if err != nil {
		logger.Printf("tunnel route declaration failed: %v", err)
		mux.Close()
		return
	}
	var retry *time.Timer
	var wait time.Duration
	defer func() {
		if retry != nil {
			retry.Stop()
		}
	}()
	for {
		typ, body, err := tunnelwire.ReadMessage(control)
		if err != nil {
			if err != io.EOF && !mux.IsClosed() {
				logger.Printf("Corvane sent a malformed control message; ending the session: %v", err)
				mux.Close()
			}
			return
		}
		switch typ {
		case "declared":
			var d declaredMsg
			if err := json.Unmarshal(body, &d); err != nil {
				logger.Printf("Corvane sent a malformed control message; ending the session: "+
					"malformed declared: %v", err)
				mux.Close()
				return
			}
			held := 0
			for _, spec := range c.order {
				if _, no := d.Refused[spec]; !no {
					held++
				}
			}
			logger.Printf("Corvane holds this connector's routes: held=%d refused=%d", held,
				len(d.Refused))
			if len(d.Refused) == 0 {
				wait = 0
				continue
			}
			if wait == 0 {
				wait = refusedRetry
			} else if wait *= 2; wait > refusedMaxRetry {
				wait = refusedMaxRetry
			}
			specs := make([]string, 0, len(d.Refused))
			for spec := range d.Refused {
				specs = append(specs, spec)
			}
			sort.Strings(specs)
			for _, spec := range specs {
				logger.Printf("Corvane refused route; backing off: route=%s reason=%s retry_in=%s",
					spec, d.Refused[spec], wait)
			}
			if retry != nil {
				retry.Stop()
			}
			retry = time.AfterFunc(wait, func() {
				if _, err := control.Write(declare); err != nil {
					mux.Close()
				}
			})
		case "goaway":
			var g goawayMsg
			if err := json.Unmarshal(body, &g); err != nil {
				logger.Printf("Corvane sent a malformed control message; ending the session: "+
					"malformed goaway: %v", err)
				mux.Close()
				return
			}
			logger.Printf("Corvane is ending this tunnel session: reason=%s", g.Reason)
		case "declare", "open", "opened", "refused":
			logger.Printf("Corvane sent a message the control stream does not carry; ending the "+
				"session: %s", typ)
			mux.Close()
			return
		}
	}
}

func (c *connector) acceptStreams(mux *yamux.Session) {
	for {
		stream, err := mux.AcceptStream()
		if err != nil {
			return
		}
		go c.serveStream(stream)
	}
}

func writeRefused(stream *yamux.Stream, spec, destination, reason, detail string) {
	logger.Printf("stream refused: route=%s destination=%s reason=%s detail=%s", spec,
		destination, reason, detail)
	if m, err := tunnelwire.EncodeMessage(refusedMsg{Reason: reason, Type: "refused"}); err == nil {
		stream.Write(m)
	}
}

func (c *connector) serveStream(stream *yamux.Stream) {
	defer stream.Close()
	stream.SetReadDeadline(time.Now().Add(openTimeout))
	typ, body, err := tunnelwire.ReadMessage(stream)
	var open openMsg
	if err == nil {
		if typ != "open" {
			err = fmt.Errorf("the first message is %s, not open", typ)
		} else if uerr := json.Unmarshal(body, &open); uerr != nil {
			err = fmt.Errorf("malformed open: %v", uerr)
		}
	}
	if err != nil {
		logger.Printf("stream refused: malformed open: %v", err)
		return
	}
	stream.SetReadDeadline(time.Time{})
	r := c.routes[open.Route]
	if r == nil {
		writeRefused(stream, open.Route, "", "not_declared", "route is not one this connector declared")
		return
	}
	if atomic.AddInt32(&r.open, 1) > streamsPerRoute {
		atomic.AddInt32(&r.open, -1)
		writeRefused(stream, r.spec, r.destination, "too_many_streams",
			"too many open streams on this route")
		return
	}
	defer atomic.AddInt32(&r.open, -1)
	dest, err := net.DialTimeout("tcp", r.destination, dialTimeout)
	if err != nil {
		writeRefused(stream, r.spec, r.destination, "dial_failed", err.Error())
		return
	}
	tcp := dest.(*net.TCPConn)
	defer tcp.Close()
	opened, _ := tunnelwire.EncodeMessage(typeOnly{Type: "opened"})
	if _, err := stream.Write(opened); err != nil {
		return
	}
	logger.Printf("stream: route=%s destination=%s address=%s", r.spec, r.destination,
		tcp.RemoteAddr())
	pipe(stream, tcp)
}

// writerOnly hides ReadFrom, so io.CopyBuffer uses its own buffer whichever way it copies.
type writerOnly struct{ io.Writer }

// pipe copies both ways; each side's end of input half-closes the other, a failure ends both.
func pipe(stream *yamux.Stream, tcp *net.TCPConn) {
	done := make(chan struct{})
	go func() {
		defer close(done)
		buf := make([]byte, copyBufferSize)
		_, err := io.CopyBuffer(writerOnly{tcp}, stream, buf)
		if err != nil {
			tcp.Close()
			stream.Close()
			return
		}
		tcp.CloseWrite()
	}()
	buf := make([]byte, copyBufferSize)
	_, err := io.CopyBuffer(writerOnly{stream}, tcp, buf)
	stream.Close()
	if err != nil {
		tcp.Close()
	}
	<-done
}

// run keeps a session up, waiting between attempts as rerudad does: doubling from 1 s to 10 s,
// starting again after a session that lived over 5 s, at least 30 s after a rejection.
func (c *connector) run(ctx context.Context) {
	backoff := minRetry
	for ctx.Err() == nil {
		start := time.Now()
		err := c.session(ctx)
		if ctx.Err() != nil {
			return
		}
		if time.Since(start) > 5*time.Second {
			backoff = minRetry
		}
		wait := backoff
		var r *rejection
		if errors.As(err, &r) && wait < rejectedRetry {
			wait = rejectedRetry
		}
		if backoff *= 2; backoff > maxRetry {
			backoff = maxRetry
		}
		logger.Printf("tunnel session ended; reconnecting: error=%v retry_in=%s", err, wait)
		select {
		case <-ctx.Done():
			return
		case <-time.After(wait):
		}
	}
}

func isTunnelKey(key string) bool {
	if len(key) < 32 {
		return false
	}
	for i := 0; i < len(key); i++ {
		c := key[i]
		if !(c >= 'A' && c <= 'Z' || c >= 'a' && c <= 'z' || c >= '0' && c <= '9' || c == '_' ||
			c == '-') {
			return false
		}
	}
	return true
}

func configure() (*connector, error) {
	c := &connector{endpoint: os.Getenv("CORVANE_ENDPOINT"), key: os.Getenv("RERUDAD_TUNNEL_KEY")}
	var err error
	if c.wsURL, err = websocketURL(c.endpoint); err != nil {
		return nil, err
	}
	slot, err := strconv.ParseInt(os.Getenv("RERUDAD_SLOT"), 10, 64)
	if err != nil || slot < 1 || slot > 250 {
		return nil, fmt.Errorf("RERUDAD_SLOT must be a number from 1 to 250, got %q",
			os.Getenv("RERUDAD_SLOT"))
	}
	c.slot = slot
	if !isTunnelKey(c.key) {
		return nil, errors.New("RERUDAD_TUNNEL_KEY is not a tunnel key (at least 32 letters, " +
			"digits, - or _)")
	}
	c.order, c.routes = parseRoutes(os.Getenv("GO_CONNECTOR_ROUTES"))
	if len(c.order) == 0 {
		return nil, errors.New("GO_CONNECTOR_ROUTES names no route to declare")
	}
	return c, nil
}

func main() {
	c, err := configure()
	if err != nil {
		logger.Print(err)
		os.Exit(2)
	}
	ctx, stop := signal.NotifyContext(context.Background(), syscall.SIGTERM, syscall.SIGINT)
	defer stop()
	logger.Printf("starting: endpoint=%s routes=%s", c.endpoint, strings.Join(c.order, ","))
	c.run(ctx)
	logger.Print("stopped")
}
