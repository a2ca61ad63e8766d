// A yamux peer for interoperability tests and benchmarks, built from Debian's Go packages.
//
//	go-yamux-peer server           listens on 127.0.0.1:0, prints "LISTEN <port>", serves one
//	                               connection as the yamux server
//	go-yamux-peer client <port>    dials 127.0.0.1:<port> as the yamux client and runs the
//	                               scripted checks; prints "PASS" and exits 0 when all hold
//
// Every stream begins with one command byte:
//
//	'E' echo until the peer half-closes, then half-close
//	'D' discard until the peer half-closes, then answer the byte count (8 bytes, big-endian)
//	'R' answer "r", read until the stream fails; on a reset, open a stream back carrying
//	    "reset-seen"
//	'G' send GO_AWAY, then answer "ok" and half-close
//	'O' open a stream back, send 300000 bytes, read them back, half-close it, answer "pass"
//	    or "fail"
//
// This yamux snapshot ends reads as soon as its own side has half-closed, so the scripts below
// never read a stream after closing it.
package main

import (
	"bytes"
	"encoding/binary"
	"fmt"
	"io"
	"math/rand"
	"net"
	"os"
	"strconv"
	"sync"
	"time"

	"github.com/hashicorp/yamux"
)

func config() *yamux.Config {
	c := yamux.DefaultConfig()
	c.LogOutput = io.Discard
	c.EnableKeepAlive = true
	c.KeepAliveInterval = 50 * time.Millisecond
	c.ConnectionWriteTimeout = 5 * time.Second
	return c
}

func pattern(n int, seed int64) []byte {
	b := make([]byte, n)
	rand.New(rand.NewSource(seed)).Read(b)
	return b
}

func serve(session *yamux.Session, stream *yamux.Stream) {
	defer stream.Close()
	cmd := make([]byte, 1)
	if _, err := io.ReadFull(stream, cmd); err != nil {
		return
	}
	switch cmd[0] {
	case 'E':
		io.Copy(stream, stream)
	case 'D':
		n, _ := io.Copy(io.Discard, stream)
		var out [8]byte
		binary.BigEndian.PutUint64(out[:], uint64(n))
		stream.Write(out[:])
	case 'R':
		// A reset that overtook the command would end the read before it.
		stream.Write([]byte("r"))
		_, err := io.Copy(io.Discard, stream)
		if err == yamux.ErrConnectionReset {
			if back, err := session.OpenStream(); err == nil {
				back.Write([]byte("reset-seen"))
				back.Close()
			}
		}
	case 'G':
		session.GoAway()
		stream.Write([]byte("ok"))
	case 'O':
		back, err := session.OpenStream()
		if err != nil {
			stream.Write([]byte("fail"))
			return
		}
		data := pattern(300000, 7)
		go back.Write(data)
		got := make([]byte, len(data))
		_, err = io.ReadFull(back, got)
		back.Close()
		if err == nil && bytes.Equal(got, data) {
			stream.Write([]byte("pass"))
		} else {
			stream.Write([]byte("fail"))
		}
	}
}

func runServer() error {
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		return err
	}
	fmt.Printf("LISTEN %d\n", ln.Addr().(*net.TCPAddr).Port)
	os.Stdout.Sync()
	conn, err := ln.Accept()
	if err != nil {
		return err
	}
	ln.Close()
	session, err := yamux.Server(conn, config())
	if err != nil {
		return err
	}
	for {
		stream, err := session.AcceptStream()
		if err != nil {
			return nil // the client ended the session
		}
		go serve(session, stream)
	}
}

func open(session *yamux.Session, cmd byte) (*yamux.Stream, error) {
	s, err := session.OpenStream()
	if err != nil {
		return nil, err
	}
	_, err = s.Write([]byte{cmd})
	return s, err
}

func echoCheck(session *yamux.Session, size int, seed int64) error {
	s, err := open(session, 'E')
	if err != nil {
		return err
	}
	data := pattern(size, seed)
	werr := make(chan error, 1)
	go func() {
		_, err := s.Write(data)
		werr <- err
	}()
	got := make([]byte, len(data))
	if _, err := io.ReadFull(s, got); err != nil {
		return fmt.Errorf("echo read: %v", err)
	}
	if err := <-werr; err != nil {
		return fmt.Errorf("echo write: %v", err)
	}
	if err := s.Close(); err != nil {
		return fmt.Errorf("echo close: %v", err)
	}
	if !bytes.Equal(got, data) {
		return fmt.Errorf("echo of %d bytes came back as %d different bytes", size, len(got))
	}
	return nil
}

func runClient(port string) error {
	conn, err := net.Dial("tcp", "127.0.0.1:"+port)
	if err != nil {
		return err
	}
	session, err := yamux.Client(conn, config())
	if err != nil {
		return err
	}
	defer session.Close()

	// Many streams at once, one of them far larger than the window.
	var wg sync.WaitGroup
	errs := make(chan error, 64)
	for i := 0; i < 48; i++ {
		size := 1000 + 313*i
		if i == 0 {
			size = 5 << 20
		}
		wg.Add(1)
		go func(size int, seed int64) {
			defer wg.Done()
			if err := echoCheck(session, size, seed); err != nil {
				errs <- err
			}
		}(size, int64(i))
	}
	wg.Wait()
	close(errs)
	for err := range errs {
		return err
	}

	if _, err := session.Ping(); err != nil {
		return fmt.Errorf("ping: %v", err)
	}

	// The server resets this stream; the read must say so.
	s, err := open(session, 'R')
	if err != nil {
		return err
	}
	if _, err := io.ReadAll(s); err != yamux.ErrConnectionReset {
		return fmt.Errorf("reset stream read gave %v", err)
	}

	// Our half-close ends the server's reading; it answers on a stream it opens to us.
	s, err = open(session, 'D')
	if err != nil {
		return err
	}
	s.Write(pattern(100000, 3))
	s.Close()
	back, err := session.AcceptStream()
	if err != nil {
		return fmt.Errorf("accept the count stream: %v", err)
	}
	if back.StreamID()%2 != 0 {
		return fmt.Errorf("the server opened odd stream %d", back.StreamID())
	}
	count, err := io.ReadAll(back)
	if err != nil || len(count) != 8 || binary.BigEndian.Uint64(count) != 100000 {
		return fmt.Errorf("discard count %v %v", count, err)
	}

	// After the server's GO_AWAY no stream may be opened.
	s, err = open(session, 'G')
	if err != nil {
		return err
	}
	answer, err := io.ReadAll(s)
	if err != nil || string(answer) != "ok" {
		return fmt.Errorf("go-away answer %q %v", answer, err)
	}
	if _, err := session.OpenStream(); err != yamux.ErrRemoteGoAway {
		return fmt.Errorf("open after GO_AWAY gave %v", err)
	}
	return nil
}

func main() {
	time.AfterFunc(60*time.Second, func() {
		fmt.Fprintln(os.Stderr, "go-yamux-peer: gave up after 60s")
		os.Exit(3)
	})
	var err error
	switch {
	case len(os.Args) == 2 && os.Args[1] == "server":
		err = runServer()
	case len(os.Args) == 3 && os.Args[1] == "client":
		if _, perr := strconv.Atoi(os.Args[2]); perr != nil {
			err = fmt.Errorf("bad port %q", os.Args[2])
		} else {
			err = runClient(os.Args[2])
		}
	default:
		err = fmt.Errorf("usage: go-yamux-peer server | client <port>")
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, "go-yamux-peer:", err)
		os.Exit(1)
	}
	if len(os.Args) == 3 {
		fmt.Println("PASS")
	}
}
