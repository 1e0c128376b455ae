package main

import (
	"bufio"
	"errors"
	"fmt"
	"io"
	"math/rand"
	"net"
	"net/http"
	"net/rpc"
	"time"
)

// How long a call may take before the soak calls it hung. A collection
// waits for nobody; a port update waits for its registration, which the
// telemetry server's 503 answers stretch by 10 s each, at most five times.
const (
	collectLimit = 2 * time.Minute
	optInLimit   = time.Minute
	portLimit    = 5 * time.Minute
	// The agent closes a connection whose reply makes no progress this
	// long (its reply then counts as not delivered).
	progressLimit = 5 * time.Minute
)

var errHung = errors.New("no reply")

func callWithin(c *rpc.Client, method string, arg interface{}, reply *RPCResp,
	limit time.Duration) error {
	call := c.Go(method, arg, reply, make(chan *rpc.Call, 1))
	select {
	case <-call.Done:
		return call.Error
	case <-time.After(limit):
		return errHung
	}
}

// collector calls Handler.GetTelemetryHandler in a loop, on one connection
// for all its calls (each next call confirms the delivery of the last) or
// on a new connection each time, closed in order after the reply.
func (r *soakRun) collector(kind string, persistent bool, least, most time.Duration) {
	rng := rand.New(rand.NewSource(time.Now().UnixNano()))
	var c *rpc.Client
	defer func() {
		if c != nil {
			c.Close()
		}
	}()
	for n := uint64(1); !r.loadOver(); n++ {
		if c == nil {
			var err error
			if c, err = rpc.DialHTTP("tcp", r.opt.addr); err != nil {
				r.calls.add(kind, fmt.Sprintf("dial: %v", err))
				r.fault("%s: dial: %v", kind, err)
				r.pause(rng, time.Second, time.Second)
				continue
			}
		}
		var resp RPCResp
		err := callWithin(c, "Handler.GetTelemetryHandler", GetHealthReq{RunID: n}, &resp, collectLimit)
		r.calls.add(kind, errText(err))
		if err != nil {
			r.fault("%s: %v", kind, err)
			c.Close()
			c = nil
			continue
		}
		r.received(kind, &resp)
		if !persistent {
			c.Close()
			c = nil
		}
		r.pause(rng, least, most)
	}
}

// received records a collection's reply that reached the peer whole.
func (r *soakRun) received(kind string, resp *RPCResp) {
	if resp.Err || resp.HttpRespCode != 200 {
		r.fault("%s: failure reply %q %q %d", kind, resp.HttpErrorCode, resp.HttpErrorMessage,
			resp.HttpRespCode)
		return
	}
	if msg := r.ledger.deliver(resp.JsonBytes, r.guid); msg != "" {
		r.fault("%s: %s", kind, msg)
	}
}

func errText(err error) string {
	if err == nil {
		return ""
	}
	return err.Error()
}

// gatedConn holds its reads until open is closed: a peer that does not
// read its reply.
type gatedConn struct {
	net.Conn
	open chan struct{}
}

func (g *gatedConn) Read(p []byte) (int, error) {
	<-g.open
	return g.Conn.Read(p)
}

// rawPeer is an RPC connection whose reading and closing the soak controls.
type rawPeer struct {
	client *rpc.Client
	conn   *net.TCPConn
	open   chan struct{}
	opened bool
	call   *rpc.Call
	reply  RPCResp
}

func dialRaw(addr string) (*rawPeer, error) {
	conn, err := net.DialTimeout("tcp", addr, 10*time.Second)
	if err != nil {
		return nil, err
	}
	io.WriteString(conn, "CONNECT "+rpc.DefaultRPCPath+" HTTP/1.0\n\n")
	resp, err := http.ReadResponse(bufio.NewReader(conn), &http.Request{Method: "CONNECT"})
	if err == nil && resp.Status != "200 Connected to Go RPC" {
		err = fmt.Errorf("CONNECT answered %q", resp.Status)
	}
	if err != nil {
		conn.Close()
		return nil, err
	}
	p := &rawPeer{conn: conn.(*net.TCPConn), open: make(chan struct{})}
	p.client = rpc.NewClient(&gatedConn{conn, p.open})
	return p, nil
}

// collect sends the call (written whole before Go returns); the reply
// stays unread until receive().
func (p *rawPeer) collect() {
	p.call = p.client.Go("Handler.GetTelemetryHandler", GetHealthReq{RunID: 1}, &p.reply,
		make(chan *rpc.Call, 1))
}

func (p *rawPeer) letIn() {
	if !p.opened {
		p.opened = true
		close(p.open)
	}
}

// receive lets the reply in and waits for it.
func (p *rawPeer) receive() error {
	p.letIn()
	select {
	case <-p.call.Done:
		return p.call.Error
	case <-time.After(collectLimit):
		return errHung
	}
}

// reset closes the connection with a reset, whatever is unread.
func (p *rawPeer) reset() {
	p.conn.SetLinger(0)
	p.client.Close()
	p.letIn()
}

// close closes the connection in order.
func (p *rawPeer) close() {
	p.client.Close()
	p.letIn()
}

// hostile cycles through peers that fail their collection: one resets as
// soon as its call is sent, one stalls a few seconds without reading and
// then resets (both: nothing delivered, every file goes back), one reads
// its reply whole and then resets (the files go back too, and come again:
// at least once), one stalls longer than the agent's wait for a reset and
// then reads its reply.
func (r *soakRun) hostile() {
	rng := rand.New(rand.NewSource(time.Now().UnixNano()))
	kinds := []string{"reset after send", "stall, then reset", "read, then reset",
		"stall 11-13 s, then read"}
	for n := 0; !r.loadOver(); n++ {
		kind := kinds[n%len(kinds)]
		p, err := dialRaw(r.opt.addr)
		if err != nil {
			r.calls.add(kind, fmt.Sprintf("dial: %v", err))
			r.fault("%s: dial: %v", kind, err)
			r.pause(rng, time.Second, time.Second)
			continue
		}
		p.collect()
		switch n % len(kinds) {
		case 0:
			p.reset()
			r.calls.add(kind, "")
		case 1:
			time.Sleep(time.Duration(2000+rng.Intn(2000)) * time.Millisecond)
			p.reset()
			r.calls.add(kind, "")
		case 2:
			r.receive(kind, p)
			p.reset()
		default:
			time.Sleep(time.Duration(11000+rng.Intn(2000)) * time.Millisecond)
			r.receive(kind, p)
			p.close()
		}
		r.pause(rng, 500*time.Millisecond, 2*time.Second)
	}
}

// receive reads a raw peer's reply, which must come.
func (r *soakRun) receive(kind string, p *rawPeer) {
	err := p.receive()
	r.calls.add(kind, errText(err))
	if err != nil {
		r.fault("%s: %v", kind, err)
		return
	}
	r.received(kind, &p.reply)
}

// sleeper sends a collection and reads nothing for up to six minutes, then
// reads. A reply the kernel buffers whole was delivered (acknowledged, and
// no reset for 10 s); a larger one stalls, and the agent closes the
// connection after five minutes without progress and keeps the files.
func (r *soakRun) sleeper() {
	const kind = "sleeper (reads after up to 6 min)"
	for !r.loadOver() {
		hold := time.Until(r.loadEnd) - 5*time.Second
		if hold > 6*time.Minute {
			hold = 6 * time.Minute
		}
		if hold < 15*time.Second {
			return
		}
		p, err := dialRaw(r.opt.addr)
		if err != nil {
			r.calls.add(kind, fmt.Sprintf("dial: %v", err))
			r.fault("%s: dial: %v", kind, err)
			return
		}
		p.collect()
		r.sleepUnlessOver(hold)
		err = p.receive()
		p.close()
		switch {
		case err == nil:
			r.calls.add(kind, "")
			r.received(kind, &p.reply)
		case hold > progressLimit && err != errHung:
			r.calls.add(kind, "closed by the agent: no progress for 5 min")
		default:
			r.calls.add(kind, err.Error())
			r.fault("%s: %v", kind, err)
		}
	}
}

// optIns stores yes and no in turn; each must succeed.
func (r *soakRun) optIns() {
	const kind = "opt-in"
	rng := rand.New(rand.NewSource(time.Now().UnixNano()))
	c, err := rpc.DialHTTP("tcp", r.opt.addr)
	if err != nil {
		r.fault("%s: dial: %v", kind, err)
		return
	}
	defer c.Close()
	values := []string{"yes", "no"}
	for n := 0; !r.loadOver(); n++ {
		var resp RPCResp
		err := callWithin(c, "Handler.TelemetryOptInHandler", OptInReq{OptInInfo: values[n%2]},
			&resp, optInLimit)
		r.calls.add(kind, errText(err))
		if err != nil || resp.Err || resp.HttpRespCode != 200 {
			r.fault("%s: %v %q %d", kind, err, resp.HttpErrorMessage, resp.HttpRespCode)
			return
		}
		r.lastOptIn = values[n%2]
		r.pause(rng, 300*time.Millisecond, 900*time.Millisecond)
	}
}

// portUpdates announces 8001 and 8002 in turn: each makes the agent
// register again with a telemetry server that answers some with failures.
func (r *soakRun) portUpdates() {
	const kind = "port update"
	rng := rand.New(rand.NewSource(time.Now().UnixNano()))
	c, err := rpc.DialHTTP("tcp", r.opt.addr)
	if err != nil {
		r.fault("%s: dial: %v", kind, err)
		return
	}
	defer c.Close()
	ports := []string{"8001", "8002"}
	for n := 0; !r.loadOver(); n++ {
		var resp RPCResp
		err := callWithin(c, "Handler.UpdateAgentConfig", AgtPelInfo{Asi: AgtSpecInfo{AgtPort: ports[n%2]}},
			&resp, portLimit)
		r.calls.add(kind, errText(err))
		if err != nil || resp.Err || resp.HttpRespCode != 0 {
			r.fault("%s: %v %q %d", kind, err, resp.HttpErrorMessage, resp.HttpRespCode)
			return
		}
		r.pause(rng, time.Second, 3*time.Second)
	}
}

// debugPage reads /debug/rpc now and then.
func (r *soakRun) debugPage() {
	const kind = "GET /debug/rpc"
	client := &http.Client{Timeout: time.Minute}
	for r.sleepUnlessOver(5 * time.Second) {
		resp, err := client.Get("http://" + r.opt.addr + "/debug/rpc")
		if err == nil {
			_, err = io.Copy(io.Discard, resp.Body)
			resp.Body.Close()
			if err == nil && resp.StatusCode != 200 {
				err = fmt.Errorf("status %d", resp.StatusCode)
			}
		}
		r.calls.add(kind, errText(err))
		if err != nil {
			r.fault("%s: %v", kind, err)
		}
	}
}
