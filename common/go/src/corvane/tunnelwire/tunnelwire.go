// Package tunnelwire is the connector tunnel's wire as the Go stand-ins speak it: the sign-in
// MACs, yamux carried over binary WebSocket messages of whole frames, and the length-prefixed
// JSON stream messages. The Go service and the Go connector of the benchmark share it.
package tunnelwire

import (
	"crypto/hmac"
	"crypto/sha256"
	"encoding/binary"
	"encoding/hex"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"sync"
	"time"

	"github.com/gorilla/websocket"
)

const (
	// ProtocolName is the WebSocket subprotocol, and a MAC input.
	ProtocolName = "corvane-rerudad.v1"
	keyIDLabel   = ProtocolName + " tunnel-key:"
	authLabel    = ProtocolName + " client auth"
	serverLabel  = ProtocolName + " server accept"

	// MaxBinaryMessage bounds one binary message of yamux frames.
	MaxBinaryMessage = 65536
	maxStreamMessage = 65536
	maxDataFrame     = 32768
	frameHeaderSize  = 12
	// NonceSize is the raw size of either side's sign-in nonce.
	NonceSize = 32

	messageWriteTime = 45 * time.Second
	closeTimeout     = 1 * time.Second
)

// Auth is the AUTH message. Fields in ascending key order: the text is a MAC input and must be
// compact JSON, keys sorted.
type Auth struct {
	ClientNonce string `json:"client_nonce"`
	KeyID       string `json:"key_id"`
	Lane        int64  `json:"lane"`
	MAC         string `json:"mac"`
	Proto       int64  `json:"proto"`
	Slot        int64  `json:"slot"`
	Type        string `json:"type"`
	Version     string `json:"version"`
}

// ---- MACs ----

// KeyID names a tunnel key without giving it away: AUTH's key_id.
func KeyID(key string) string {
	sum := sha256.Sum256([]byte(keyIDLabel + key))
	return hex.EncodeToString(sum[:8])
}

// IsHex reports whether s is n lowercase hex digits.
func IsHex(s string, n int) bool {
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

// Claim is what both sign-in MACs cover.
type Claim struct {
	Slot, Lane  int64
	KeyID       string
	ClientNonce []byte // raw
	Proto       int64
	Version     string
	SessionID   string // WELCOME's
	MaxLanes    int64  // WELCOME's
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

// The label, then Claim items 1 to 9, each framed as length then bytes.
func claimFields(label string, serverNonce []byte, helloText string, c Claim) ([]byte, error) {
	if len(serverNonce) != NonceSize || len(c.ClientNonce) != NonceSize {
		return nil, fmt.Errorf("nonces are %d bytes", NonceSize)
	}
	if c.Slot < 1 || c.Slot > 250 || !IsHex(c.KeyID, 16) {
		return nil, errors.New("slot or key id out of range")
	}
	helloSum := sha256.Sum256([]byte(helloText))
	data := []byte(label)
	data = putItem(data, serverNonce)
	data = putItem(data, c.ClientNonce)
	data = putItem(data, u32(c.Slot))
	data = putItem(data, u32(c.Lane))
	data = putItem(data, []byte(c.KeyID))
	data = putItem(data, []byte(ProtocolName))
	data = putItem(data, u32(c.Proto))
	data = putItem(data, []byte(c.Version))
	data = putItem(data, helloSum[:])
	return data, nil
}

func tag(key string, data []byte) string {
	m := hmac.New(sha256.New, []byte(key))
	m.Write(data)
	return hex.EncodeToString(m.Sum(nil))
}

// AuthMAC is the MAC the connector sends in AUTH.
func AuthMAC(key string, serverNonce []byte, helloText string, c Claim) (string, error) {
	data, err := claimFields(authLabel, serverNonce, helloText, c)
	if err != nil {
		return "", err
	}
	return tag(key, data), nil
}

// ServerMAC is the MAC the service answers in WELCOME, over AUTH's text too.
func ServerMAC(key string, serverNonce []byte, helloText, authText string, c Claim) (string, error) {
	data, err := claimFields(serverLabel, serverNonce, helloText, c)
	if err != nil {
		return "", err
	}
	authSum := sha256.Sum256([]byte(authText))
	data = putItem(data, authSum[:])
	data = putItem(data, []byte(c.SessionID))
	data = putItem(data, u32(c.MaxLanes))
	return tag(key, data), nil
}

// MessageType reads the "type" member; false when the text is not an object with a string type.
func MessageType(text []byte) (string, bool) {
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
	if len(m) > MaxBinaryMessage {
		return fmt.Errorf("message of %d bytes exceeds %d", len(m), MaxBinaryMessage)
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

// Conn carries yamux over binary WebSocket messages that hold whole frames only. yamux writes
// each frame as a header and then its body, so a write that ends inside a frame is held until
// the rest arrives; every write sends the whole frames it completes, packed into messages of at
// most 65536 bytes. yamux has a single sending goroutine and a single reader.
type Conn struct {
	ws      *websocket.Conn
	unread  []byte // the rest of the message being read
	message []byte // storage of the last message read
	held    []byte // the start of a frame not yet whole

	closeOnce sync.Once
	mu        sync.Mutex
	closed    bool
	first     error // the first failure in either direction, not counting our own close

	// Observe, when set, sees every checked message before yamux reads it.
	Observe func(m []byte)
}

func (c *Conn) fail(err error) error {
	c.mu.Lock()
	if c.first == nil && !c.closed {
		c.first = err
	}
	c.mu.Unlock()
	return err
}

// Cause is the first failure in either direction, not counting our own close.
func (c *Conn) Cause() error {
	c.mu.Lock()
	defer c.mu.Unlock()
	return c.first
}

// NewConn carries yamux over ws, whose sign-in is done.
func NewConn(ws *websocket.Conn) *Conn {
	ws.SetReadLimit(MaxBinaryMessage)
	return &Conn{ws: ws, message: make([]byte, 0, MaxBinaryMessage+1)}
}

func (c *Conn) Read(p []byte) (int, error) {
	n, err := c.read(p)
	if err != nil {
		return n, c.fail(err)
	}
	return n, nil
}

func (c *Conn) read(p []byte) (int, error) {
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
		if c.Observe != nil {
			c.Observe(m)
		}
		c.unread = m
	}
	n := copy(p, c.unread)
	c.unread = c.unread[n:]
	return n, nil
}

// send writes one message made of two consecutive pieces (held bytes, then fresh ones).
func (c *Conn) send(a, b []byte) error {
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

func (c *Conn) Write(b []byte) (int, error) {
	n, err := c.write(b)
	if err != nil {
		return n, c.fail(err)
	}
	return n, nil
}

func (c *Conn) write(b []byte) (int, error) {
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
		if end+size-start > MaxBinaryMessage {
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

func (c *Conn) Close() error {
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

// EncodeMessage frames v as a length-prefixed JSON stream message.
func EncodeMessage(v interface{}) ([]byte, error) {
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

// ReadMessage reads one length-prefixed stream message and gives its type and body.
func ReadMessage(r io.Reader) (string, []byte, error) {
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
	typ, ok := MessageType(body)
	if !ok {
		return "", nil, errors.New("a stream message is not a JSON object with a type")
	}
	return typ, body, nil
}
