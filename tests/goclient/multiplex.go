package main

// The multiplexing peer of the delivery tests: the stock net/rpc client,
// whose calls from several goroutines share one connection and which sends
// a call without having read the replies before, over a connection that
// records what the client takes from the socket.
//
//	goclient <host:port> multiplex <mode> <record file>
//
// Each mode makes one collection call and, in another goroutine, more calls
// on the same connection:
//
//	unread-reset     the client never reads; it resets the connection after 100 ms
//	unread-call-0ms  the same, with an opt-in call sent at once beside the collection
//	unread-call-2ms  the same, with the opt-in call sent 2 ms after the collection
//	read-killed      the client reads; the opt-in call 2 ms after the collection;
//	                 the process kills itself 0-8 ms after the collection was sent
//	read-close       the client reads the reply, closes the connection and
//	                 prints the result line
//
// The record file holds every byte the client took from the socket, written
// before the byte is taken: a byte the client has is always in the record,
// and one a kill cut off between the two steps is still unread in the
// socket (so the kernel resets the connection).

import (
	"bufio"
	"fmt"
	"math/rand"
	"net"
	"net/http"
	"net/rpc"
	"os"
	"strings"
	"syscall"
	"time"
)

// recordedConn gives the rpc.Client the bytes of its connection, each first
// peeked and written to the record, then taken; with block it never gives
// any: the client's reader waits for ever.
type recordedConn struct {
	*net.TCPConn
	raw    syscall.RawConn
	record *os.File
	block  bool
}

func (c *recordedConn) Read(p []byte) (int, error) {
	if c.block {
		select {}
	}
	n, err := c.recv(p, syscall.MSG_PEEK)
	if err != nil || n == 0 {
		if err == nil {
			err = fmt.Errorf("EOF")
		}
		return 0, err
	}
	for rest := p[:n]; len(rest) > 0; {
		w, werr := c.record.Write(rest)
		if werr != nil {
			fail("record: %v", werr)
		}
		rest = rest[w:]
	}
	return c.recv(p[:n], 0)
}

// recv is one recv(2) on the socket, waiting until it has something.
func (c *recordedConn) recv(p []byte, flags int) (int, error) {
	var n int
	var err error
	rerr := c.raw.Read(func(fd uintptr) bool {
		n, _, err = syscall.Recvfrom(int(fd), p, flags)
		return err != syscall.EAGAIN
	})
	if rerr != nil {
		return 0, rerr
	}
	return n, err
}

// dialRecorded opens the RPC stream as rpc.DialHTTP does.
func dialRecorded(addr, record string, block bool) (*rpc.Client, *net.TCPConn) {
	conn, err := net.Dial("tcp", addr)
	if err != nil {
		fail("dial %s: %v", addr, err)
	}
	tcp := conn.(*net.TCPConn)
	fmt.Fprintf(tcp, "CONNECT %s HTTP/1.0\n\n", rpc.DefaultRPCPath)
	resp, err := http.ReadResponse(bufio.NewReader(tcp), &http.Request{Method: "CONNECT"})
	if err != nil || resp.StatusCode != 200 {
		fail("CONNECT: %v %v", err, resp)
	}
	f, err := os.OpenFile(record, os.O_WRONLY|os.O_CREATE|os.O_TRUNC|os.O_APPEND, 0o644)
	if err != nil {
		fail("record: %v", err)
	}
	raw, err := tcp.SyscallConn()
	if err != nil {
		fail("raw: %v", err)
	}
	return rpc.NewClient(&recordedConn{TCPConn: tcp, raw: raw, record: f, block: block}), tcp
}

func multiplex(addr, mode, record string) {
	c, tcp := dialRecorded(addr, record, strings.HasPrefix(mode, "unread"))
	reset := func() {
		tcp.SetLinger(0)
		tcp.Close()
	}
	optIn := func(after time.Duration) {
		time.Sleep(after)
		c.Go("Handler.TelemetryOptInHandler", OptInReq{OptInInfo: "yes"}, new(RPCResp),
			make(chan *rpc.Call, 1))
	}
	var reply RPCResp
	collect := c.Go("Handler.GetTelemetryHandler", GetHealthReq{RunID: 1}, &reply,
		make(chan *rpc.Call, 1))
	switch mode {
	case "unread-reset":
		time.Sleep(100 * time.Millisecond)
		reset()
	case "unread-call-0ms":
		go optIn(0)
		time.Sleep(100 * time.Millisecond)
		reset()
	case "unread-call-2ms":
		go optIn(2 * time.Millisecond)
		time.Sleep(100 * time.Millisecond)
		reset()
	case "read-killed":
		go optIn(2 * time.Millisecond)
		rand.Seed(time.Now().UnixNano())
		time.Sleep(time.Duration(rand.Int63n(int64(8 * time.Millisecond))))
		syscall.Kill(os.Getpid(), syscall.SIGKILL)
		select {}
	case "read-close":
		<-collect.Done
		c.Close()
		fmt.Println(line("Handler.GetTelemetryHandler", collect.Error, &reply))
	default:
		fail("unknown multiplex mode %q", mode)
	}
}
