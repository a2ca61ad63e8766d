// A stand-in for the Corvane service written apart from the connector: sign-in on gorilla's
// WebSocket, the multiplexer on hashicorp's yamux, stream messages by hand. It checks what the
// connector sends (AUTH key order, key id and MAC) and proves itself with the server MAC; it
// answers DECLARE, listens on a loopback port per held route and relays each client there over a
// stream it opens, byte for byte, passing half-closes on. One line of JSON per event goes to
// --report. Connections are served concurrently; every copy moves whole chunks.
package main

import (
	"bytes"
	"crypto/hmac"
	"crypto/rand"
	"encoding/binary"
	"encoding/hex"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"net/http"
	"os"
	"reflect"
	"strings"
	"sync"
	"time"

	"github.com/gorilla/websocket"
	"github.com/hashicorp/yamux"

	"corvane/tunnelwire"
)

const (
	maxMessage = 65536
	headerSize = 12
	chunk      = 32768
)

type refusals map[string]string

func (r refusals) String() string { return fmt.Sprint(map[string]string(r)) }
func (r refusals) Set(v string) error {
	i := strings.LastIndex(v, "=")
	if i < 0 {
		return errors.New("SPEC=REASON")
	}
	r[v[:i]] = v[i+1:]
	return nil
}

var (
	key        = flag.String("key", "", "tunnel key")
	certFile   = flag.String("cert", "", "TLS certificate (wss); none: plain ws")
	keyFile    = flag.String("cert-key", "", "TLS key")
	port       = flag.Int("port", 0, "port (0: any)")
	portFile   = flag.String("port-file", "", "file that receives the port")
	reportFile = flag.String("report", "", "JSON lines of events")
	refuseCode = flag.String("refuse-code", "", "answer AUTH with REFUSED and this code")
	refused    = refusals{}

	reportMu sync.Mutex
	reportW  io.Writer = io.Discard
)

func report(v map[string]any) {
	b, _ := json.Marshal(v)
	reportMu.Lock()
	defer reportMu.Unlock()
	reportW.Write(append(b, '\n'))
}

func u32(v uint32) []byte { b := make([]byte, 4); binary.BigEndian.PutUint32(b, v); return b }

type auth struct {
	ClientNonce string `json:"client_nonce"`
	KeyID       string `json:"key_id"`
	Lane        int    `json:"lane"`
	MAC         string `json:"mac"`
	Proto       int    `json:"proto"`
	Slot        int    `json:"slot"`
	Type        string `json:"type"`
	Version     string `json:"version"`
}

// The keys of a JSON object in the order written.
func keyOrder(text []byte) ([]string, error) {
	d := json.NewDecoder(bytes.NewReader(text))
	if t, err := d.Token(); err != nil || t != json.Delim('{') {
		return nil, errors.New("not an object")
	}
	var keys []string
	for d.More() {
		t, err := d.Token()
		if err != nil {
			return nil, err
		}
		keys = append(keys, t.(string))
		var skip json.RawMessage
		if err := d.Decode(&skip); err != nil {
			return nil, err
		}
	}
	return keys, nil
}

func signIn(ws *websocket.Conn) (bool, string) {
	serverNonce := make([]byte, 32)
	rand.Read(serverNonce)
	hello := fmt.Sprintf(`{"limits":{"max_data_frame":32768,"max_message":65536,"max_routes":64,"max_streams":1024,"max_streams_per_route":256,"stream_open_burst":64,"stream_opens_per_second":64},"max_lanes":1,"max_proto":1,"min_proto":1,"ping_s":20,"server_nonce":"%s","type":"hello"}`,
		hex.EncodeToString(serverNonce))
	if ws.WriteMessage(websocket.TextMessage, []byte(hello)) != nil {
		return false, "write hello"
	}
	kind, authText, err := ws.ReadMessage()
	if err != nil || kind != websocket.TextMessage {
		return false, "no auth text"
	}
	var a auth
	if err := json.Unmarshal(authText, &a); err != nil {
		return false, "auth: " + err.Error()
	}
	keys, err := keyOrder(authText)
	want := []string{"client_nonce", "key_id", "lane", "mac", "proto", "slot", "type", "version"}
	if err != nil || strings.Join(keys, ",") != strings.Join(want, ",") {
		return false, "auth keys out of order: " + strings.Join(keys, ",")
	}
	report(map[string]any{"event": "auth", "slot": a.Slot, "key_id": a.KeyID, "lane": a.Lane,
		"proto": a.Proto, "version": a.Version})
	clientNonce, err := hex.DecodeString(a.ClientNonce)
	if err != nil || len(clientNonce) != 32 || a.Type != "auth" {
		return false, "malformed auth"
	}
	claim := tunnelwire.Claim{Slot: int64(a.Slot), Lane: int64(a.Lane), KeyID: a.KeyID,
		ClientNonce: clientNonce, Proto: int64(a.Proto), Version: a.Version}
	authMAC, macErr := tunnelwire.AuthMAC(*key, serverNonce, hello, claim)
	code := *refuseCode
	if code == "" && a.KeyID != tunnelwire.KeyID(*key) {
		code = "key_refused"
	}
	if code == "" && (macErr != nil || !hmac.Equal([]byte(a.MAC), []byte(authMAC))) {
		code = "key_refused"
	}
	if code != "" {
		ws.WriteMessage(websocket.TextMessage,
			[]byte(fmt.Sprintf(`{"code":%q,"max_proto":1,"min_proto":1,"type":"refused"}`, code)))
		return false, "refused " + code
	}
	sid := make([]byte, 8)
	rand.Read(sid)
	sessionID := hex.EncodeToString(sid)
	claim.SessionID, claim.MaxLanes = sessionID, 1
	serverMAC, err := tunnelwire.ServerMAC(*key, serverNonce, hello, string(authText), claim)
	if err != nil {
		return false, "server mac: " + err.Error()
	}
	welcome := fmt.Sprintf(`{"mac":"%s","max_lanes":1,"session_id":"%s","type":"welcome"}`,
		serverMAC, sessionID)
	return ws.WriteMessage(websocket.TextMessage, []byte(welcome)) == nil, "welcome"
}

// wsConn carries yamux frames in binary messages, each holding whole frames only, as the
// connector requires; yamux writes a header and its payload apart, so writes are gathered.
type wsConn struct {
	ws      *websocket.Conn
	wmu     sync.Mutex
	pending []byte
	rd      io.Reader
}

func (c *wsConn) Read(p []byte) (int, error) {
	for {
		if c.rd == nil {
			kind, r, err := c.ws.NextReader()
			if err != nil {
				return 0, err
			}
			if kind != websocket.BinaryMessage {
				return 0, errors.New("a text message after WELCOME")
			}
			c.rd = r
		}
		n, err := c.rd.Read(p)
		if err == io.EOF {
			c.rd = nil
			if n > 0 {
				return n, nil
			}
			continue
		}
		return n, err
	}
}

func (c *wsConn) Write(p []byte) (int, error) {
	c.wmu.Lock()
	defer c.wmu.Unlock()
	c.pending = append(c.pending, p...)
	whole := 0
	for {
		rest := c.pending[whole:]
		if len(rest) < headerSize {
			break
		}
		size := headerSize
		if rest[1] == 0 { // DATA
			size += int(binary.BigEndian.Uint32(rest[8:12]))
		}
		if len(rest) < size || whole+size > maxMessage {
			break
		}
		whole += size
	}
	if whole > 0 {
		if err := c.ws.WriteMessage(websocket.BinaryMessage, c.pending[:whole]); err != nil {
			return 0, err
		}
		c.pending = append(c.pending[:0], c.pending[whole:]...)
	}
	return len(p), nil
}

func (c *wsConn) Close() error { return c.ws.Close() }

func readMessage(r io.Reader) (map[string]any, error) {
	var n [4]byte
	if _, err := io.ReadFull(r, n[:]); err != nil {
		return nil, err
	}
	size := binary.BigEndian.Uint32(n[:])
	if size > maxMessage {
		return nil, fmt.Errorf("stream message of %d bytes", size)
	}
	body := make([]byte, size)
	if _, err := io.ReadFull(r, body); err != nil {
		return nil, err
	}
	var m map[string]any
	return m, json.Unmarshal(body, &m)
}

func writeMessage(w io.Writer, body []byte) error {
	_, err := w.Write(append(u32(uint32(len(body))), body...))
	return err
}

// Copies until the source ends, then half-closes the other side; answers the bytes copied and
// the error that ended the copy (nil at a clean end).
func relay(dst io.Writer, src io.Reader, closeWrite func()) (int64, error) {
	buf := make([]byte, chunk)
	n, err := io.CopyBuffer(dst, src, buf)
	closeWrite()
	return n, err
}

// The packaged yamux (2019) makes a stream's Read answer EOF as soon as its buffer is empty once
// we have sent our FIN, though the peer may still be sending. halfClosed reads on until the
// peer's FIN has really arrived (the stream's state, read by reflection, is closed) and what it
// delivered has been read.
type halfClosed struct{ st *yamux.Stream }

const (
	streamLocalClose = 4
	streamClosed     = 6
)

func streamState(st *yamux.Stream) int64 {
	return reflect.ValueOf(st).Elem().FieldByName("state").Int()
}

func (h halfClosed) Read(p []byte) (int, error) {
	for {
		n, err := h.st.Read(p)
		if n > 0 || err != io.EOF || streamState(h.st) != streamLocalClose {
			return n, err
		}
		time.Sleep(time.Millisecond) // our FIN is out, the peer's is not in yet
	}
}

func serveRoute(session *yamux.Session, spec string, ln net.Listener) {
	for {
		client, err := ln.Accept()
		if err != nil {
			return
		}
		go func() {
			defer client.Close()
			st, err := session.OpenStream()
			if err != nil {
				return
			}
			defer st.Close()
			open, _ := json.Marshal(map[string]string{"route": spec, "type": "open"})
			if writeMessage(st, open) != nil {
				return
			}
			answer, err := readMessage(st)
			if err != nil {
				report(map[string]any{"event": "stream", "route": spec, "answer": "none",
					"error": err.Error()})
				return
			}
			switch answer["type"] {
			case "opened":
				report(map[string]any{"event": "stream", "route": spec, "answer": "opened"})
			case "refused":
				report(map[string]any{"event": "stream", "route": spec, "answer": "refused",
					"reason": answer["reason"]})
				return
			default:
				return
			}
			done := make(chan struct{})
			var back int64
			var backErr error
			go func() {
				back, backErr = relay(client, halfClosed{st}, func() { client.(*net.TCPConn).CloseWrite() })
				close(done)
			}()
			out, outErr := relay(st, client, func() { st.Close() }) // yamux Close is a half-close
			<-done
			report(map[string]any{"event": "relayed", "route": spec, "to_rerudad": out,
				"to_client": back, "errors": fmt.Sprint(outErr, " / ", backErr)})
		}()
	}
}

func serveSession(ws *websocket.Conn) {
	defer ws.Close()
	if ok, why := signIn(ws); !ok {
		report(map[string]any{"event": "sign_in_failed", "why": why})
		return
	}
	cfg := yamux.DefaultConfig()
	cfg.LogOutput = os.Stderr
	cfg.MaxStreamWindowSize = 256 * 1024
	session, err := yamux.Server(&wsConn{ws: ws}, cfg)
	if err != nil {
		return
	}
	defer session.Close()
	control, err := session.AcceptStream()
	if err != nil {
		return
	}
	var listeners []net.Listener
	defer func() {
		for _, l := range listeners {
			l.Close()
		}
	}()
	listening := map[string]bool{}
	for {
		m, err := readMessage(control)
		if err != nil {
			report(map[string]any{"event": "session_end"})
			return
		}
		if m["type"] != "declare" {
			continue
		}
		var routes []string
		for _, r := range m["routes"].([]any) {
			routes = append(routes, r.(string))
		}
		report(map[string]any{"event": "declare", "routes": routes})
		held, refusedNow := []string{}, map[string]string{}
		for _, spec := range routes {
			if reason, no := refused[spec]; no {
				refusedNow[spec] = reason
			} else {
				held = append(held, spec)
			}
		}
		answer, _ := json.Marshal(map[string]any{"held": held, "refused": refusedNow,
			"type": "declared"})
		if writeMessage(control, answer) != nil {
			return
		}
		for _, spec := range held {
			if listening[spec] {
				continue
			}
			ln, err := net.Listen("tcp", "127.0.0.1:0")
			if err != nil {
				continue
			}
			listening[spec] = true
			listeners = append(listeners, ln)
			report(map[string]any{"event": "listen", "route": spec,
				"port": ln.Addr().(*net.TCPAddr).Port})
			go serveRoute(session, spec, ln)
		}
	}
}

func main() {
	flag.Var(refused, "refuse-route", "SPEC=REASON refused in DECLARED (repeatable)")
	flag.Parse()
	if *reportFile != "" {
		f, err := os.OpenFile(*reportFile, os.O_CREATE|os.O_WRONLY|os.O_APPEND, 0o600)
		if err != nil {
			log.Fatal(err)
		}
		reportW = f
	}
	upgrader := websocket.Upgrader{
		Subprotocols:    []string{tunnelwire.ProtocolName},
		ReadBufferSize:  chunk,
		WriteBufferSize: chunk,
		CheckOrigin:     func(*http.Request) bool { return true },
	}
	mux := http.NewServeMux()
	mux.HandleFunc("/", func(w http.ResponseWriter, r *http.Request) {
		headers := map[string]string{}
		for k := range r.Header {
			headers[k] = r.Header.Get(k)
		}
		report(map[string]any{"event": "upgrade", "target": r.URL.RequestURI(), "headers": headers})
		ws, err := upgrader.Upgrade(w, r, nil)
		if err != nil {
			return
		}
		ws.SetReadLimit(maxMessage)
		go serveSession(ws)
	})
	ln, err := net.Listen("tcp", fmt.Sprintf("127.0.0.1:%d", *port))
	if err != nil {
		log.Fatal(err)
	}
	if *portFile != "" {
		os.WriteFile(*portFile+".tmp", []byte(fmt.Sprint(ln.Addr().(*net.TCPAddr).Port)), 0o600)
		os.Rename(*portFile+".tmp", *portFile)
	}
	srv := &http.Server{Handler: mux, ReadHeaderTimeout: 10 * time.Second}
	if *certFile != "" {
		log.Fatal(srv.ServeTLS(ln, *certFile, *keyFile))
	}
	log.Fatal(srv.Serve(ln))
}
