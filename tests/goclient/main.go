// Command goclient is the RPC peer used by the agent's tests and benchmarks:
// a plain net/rpc client over HTTP, as the programs that call the agent use.
// It prints one line per observed result so that a test can compare whole
// lines.
//
//	goclient <host:port> each          one call of each Handler method
//	goclient <host:port> unknown       Handler.NoSuchMethod, then a good call
//	goclient <host:port> pipelined     Handler.Slow and Handler.Fast sent back to back
//	goclient <host:port> debug         GET /debug/rpc: the Method/Calls rows
//	goclient <host:port> get405        GET on the RPC path
//	goclient <host:port> metrics       GET /metrics: the status and type line,
//	                                   then the page as it came
//	goclient <host:port> call <Service.Method> <health N|optin TEXT|port TEXT>
//	goclient <host:port> collect <file> one call of Handler.GetTelemetryHandler;
//	                                   writes the reply's JsonBytes unchanged
//	                                   to file
//	goclient <host:port> bench <conns> <calls per conn> <window> [port PORT]
//	                                   opt-in calls (or, with "port PORT",
//	                                   Handler.UpdateAgentConfig with PORT)
//	goclient <host:port> multiplex <mode> <record file>
//	                                   a collection beside other calls on one
//	                                   connection, the reader reading or not
//	                                   (multiplex.go)
//	goclient <host:port> idle <conns>  opens conns RPC connections, prints
//	                                   "open", holds them until stdin closes
//	goclient <host:port> soak [flags]  the soak driver of scripts/soak.sh
//	                                   (soak*.go): mixed load on a running
//	                                   agent, a drain, the accounting of every
//	                                   data file and of the agent's memory,
//	                                   descriptors and threads
//	goclient serve <port> [log file]   a plain Go net/rpc server answering the
//	                                   three methods, for comparison; with a
//	                                   log file, each call first opens the log
//	                                   again and makes it the log's
//	                                   destination, and UpdateAgentConfig logs
//	                                   its argument
//	goclient servedata <port> <dir>    a plain Go net/rpc server whose
//	                                   GetTelemetryHandler does a collection's
//	                                   work with encoding/json, for comparison:
//	                                   lists dir, reads and checks each file,
//	                                   indents the document, deletes the files
//
// Result lines read
//
//	<Service.Method> error=<quoted text> Err=<bool> Code=<quoted>
//	Message=<quoted> RespCode=<int> Json=<quoted>
package main

import (
	"fmt"
	"io"
	"log"
	"net"
	"net/http"
	"net/rpc"
	"os"
	"regexp"
	"strconv"
	"strings"
	"sync"
	"time"
)

type ErrorCodeT string

type GetHealthReq struct {
	RunID uint64 `json:"runId"`
}

type OptInReq struct {
	OptInInfo string `json:"opt-in"`
}

type AgtSpecInfo struct {
	AgtPort string `json:"agtport"`
}

type AgtPelInfo struct {
	Asi AgtSpecInfo
}

type RPCResp struct {
	Err              bool
	HttpErrorCode    ErrorCodeT
	HttpOrigErr      error
	HttpErrorMessage string
	HttpRespCode     int
	JsonBytes        []byte
}

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, "goclient: "+format+"\n", args...)
	os.Exit(2)
}

func line(method string, err error, r *RPCResp) string {
	text := ""
	if err != nil {
		text = err.Error()
	}
	return fmt.Sprintf("%s error=%q Err=%v Code=%q Message=%q RespCode=%d Json=%q",
		method, text, r.Err, string(r.HttpErrorCode), r.HttpErrorMessage, r.HttpRespCode,
		string(r.JsonBytes))
}

func dial(addr string) *rpc.Client {
	c, err := rpc.DialHTTP("tcp", addr)
	if err != nil {
		fail("dial %s: %v", addr, err)
	}
	return c
}

func argument(kind, value string) interface{} {
	switch kind {
	case "health":
		n, err := strconv.ParseUint(value, 10, 64)
		if err != nil {
			fail("bad RunID %q", value)
		}
		return GetHealthReq{RunID: n}
	case "optin":
		return OptInReq{OptInInfo: value}
	case "port":
		return AgtPelInfo{Asi: AgtSpecInfo{AgtPort: value}}
	}
	fail("unknown argument kind %q", kind)
	return nil
}

func call(c *rpc.Client, method string, arg interface{}) {
	var r RPCResp
	err := c.Call(method, arg, &r)
	fmt.Println(line(method, err, &r))
}

func httpGet(addr, path string) (*http.Response, string) {
	resp, err := http.Get("http://" + addr + path)
	if err != nil {
		fail("GET %s: %v", path, err)
	}
	defer resp.Body.Close()
	body, err := io.ReadAll(resp.Body)
	if err != nil {
		fail("GET %s body: %v", path, err)
	}
	return resp, string(body)
}

// debugRows prints "<method> <calls>" for each table row of the debug page,
// and the page title.
func debugRows(addr string) {
	resp, body := httpGet(addr, "/debug/rpc")
	fmt.Printf("status=%d type=%q\n", resp.StatusCode, resp.Header.Get("Content-Type"))
	if m := regexp.MustCompile(`<title>([^<]*)</title>`).FindStringSubmatch(body); m != nil {
		fmt.Printf("title=%s\n", m[1])
	}
	if m := regexp.MustCompile(`Service ([A-Za-z0-9_]+)`).FindAllStringSubmatch(body, -1); m != nil {
		for _, s := range m {
			fmt.Printf("service=%s\n", s[1])
		}
	}
	header := regexp.MustCompile(`<th[^>]*>([^<]*)</th>`).FindAllStringSubmatch(body, -1)
	var cols []string
	for _, h := range header {
		cols = append(cols, strings.TrimSpace(h[1]))
	}
	fmt.Printf("columns=%s\n", strings.Join(cols, ","))
	row := regexp.MustCompile(`<td[^>]*>([A-Za-z0-9_]+)\(([^)]*)\) (?:error|[^<]*)</td>\s*<td[^>]*>\s*([0-9]+)\s*</td>`)
	for _, m := range row.FindAllStringSubmatch(body, -1) {
		fmt.Printf("row=%s(%s) calls=%s\n", m[1], m[2], m[3])
	}
}

func pipelined(addr string) {
	c := dial(addr)
	defer c.Close()
	var slowReply, fastReply RPCResp
	slow := c.Go("Handler.Slow", OptInReq{OptInInfo: "slow"}, &slowReply, make(chan *rpc.Call, 1))
	fast := c.Go("Handler.Fast", OptInReq{OptInInfo: "fast"}, &fastReply, make(chan *rpc.Call, 1))
	var order []string
	for len(order) < 2 {
		select {
		case <-slow.Done:
			order = append(order, "Handler.Slow")
			fmt.Println(line("Handler.Slow", slow.Error, &slowReply))
			slow.Done = nil
		case <-fast.Done:
			order = append(order, "Handler.Fast")
			fmt.Println(line("Handler.Fast", fast.Error, &fastReply))
			fast.Done = nil
		}
	}
	fmt.Printf("order=%s\n", strings.Join(order, ","))
}

// bench sends calls of Handler.TelemetryOptInHandler (or, with a port,
// Handler.UpdateAgentConfig) on conns connections, keeping up to window
// calls outstanding on each, and prints the rate.
func bench(addr string, conns, perConn, window int, port string) {
	method, arg := "Handler.TelemetryOptInHandler", interface{}(OptInReq{OptInInfo: "yes"})
	if port != "" {
		method, arg = "Handler.UpdateAgentConfig", AgtPelInfo{Asi: AgtSpecInfo{AgtPort: port}}
	}
	clients := make([]*rpc.Client, conns)
	for i := range clients {
		clients[i] = dial(addr)
	}
	start := time.Now()
	var wg sync.WaitGroup
	var failures int64
	var mu sync.Mutex
	for _, c := range clients {
		wg.Add(1)
		go func(c *rpc.Client) {
			defer wg.Done()
			done := make(chan *rpc.Call, window)
			outstanding := 0
			sent := 0
			for sent < perConn || outstanding > 0 {
				for outstanding < window && sent < perConn {
					c.Go(method, arg, new(RPCResp), done)
					outstanding++
					sent++
				}
				res := <-done
				outstanding--
				if res.Error != nil || (port == "" && res.Reply.(*RPCResp).HttpRespCode != 200) {
					mu.Lock()
					failures++
					mu.Unlock()
				}
			}
		}(c)
	}
	wg.Wait()
	elapsed := time.Since(start)
	total := conns * perConn
	fmt.Printf("calls=%d failures=%d seconds=%.3f calls_per_second=%.0f\n",
		total, failures, elapsed.Seconds(), float64(total)/elapsed.Seconds())
	for _, c := range clients {
		c.Close()
	}
}

func idle(addr string, conns int) {
	var clients []*rpc.Client
	for i := 0; i < conns; i++ {
		clients = append(clients, dial(addr))
	}
	fmt.Println("open")
	io.Copy(io.Discard, os.Stdin)
	for _, c := range clients {
		c.Close()
	}
}

// Handler is the comparison server's service: replies as the agent's
// methods do on success, without touching any file but the log.
type Handler struct {
	logPath string // "" for no log
	mu      sync.Mutex
	logFile *os.File
	logger  *log.Logger
}

// reopenLog opens the log file again and makes it the log's destination,
// as every call does by design: its path may name another file since the
// last call (rotated, deleted). The replaced file is closed once no line
// goes through it any more.
func (h *Handler) reopenLog() {
	if h.logPath == "" {
		return
	}
	f, err := os.OpenFile(h.logPath, os.O_RDWR|os.O_APPEND|os.O_CREATE, 0o666)
	if err != nil {
		fmt.Fprintf(os.Stderr, "Failed to open log file. %v\n", err)
	}
	h.mu.Lock()
	old := h.logFile
	h.logFile = f
	if f != nil {
		h.logger = log.New(f, "", log.LstdFlags)
	} else {
		h.logger = log.New(io.Discard, "", 0)
	}
	h.mu.Unlock()
	if old != nil {
		old.Close()
	}
}

func (h *Handler) logf(format string, args ...interface{}) {
	if h.logPath == "" {
		return
	}
	h.mu.Lock()
	defer h.mu.Unlock()
	h.logger.Printf(format, args...)
}

func (h *Handler) GetTelemetryHandler(req GetHealthReq, resp *RPCResp) error {
	h.reopenLog()
	resp.HttpRespCode = 200
	return nil
}

func (h *Handler) TelemetryOptInHandler(req OptInReq, resp *RPCResp) error {
	h.reopenLog()
	resp.HttpRespCode = 200
	return nil
}

func (h *Handler) UpdateAgentConfig(req AgtPelInfo, resp *RPCResp) error {
	h.reopenLog()
	h.logf("agent config - %+v", req)
	return nil
}

func serve(port, logPath string) {
	if err := rpc.Register(&Handler{logPath: logPath}); err != nil {
		fail("register: %v", err)
	}
	serveRegistered(port)
}

// serveRegistered serves the registered service over HTTP on the loopback
// port, prints "listening <address>" once it listens, and ends the process
// when stdin closes.
func serveRegistered(port string) {
	rpc.HandleHTTP()
	l, err := net.Listen("tcp", "127.0.0.1:"+port)
	if err != nil {
		fail("listen: %v", err)
	}
	fmt.Println("listening", l.Addr().String())
	go func() {
		io.Copy(io.Discard, os.Stdin)
		os.Exit(0)
	}()
	http.Serve(l, nil)
}

func atoi(s string) int {
	n, err := strconv.Atoi(s)
	if err != nil {
		fail("bad number %q", s)
	}
	return n
}

func main() {
	if len(os.Args) < 3 {
		fail("usage: goclient <host:port> <command> [args]")
	}
	if os.Args[1] == "servedata" {
		if len(os.Args) != 4 {
			fail("usage: servedata <port> <dir>")
		}
		serveData(os.Args[2], os.Args[3])
		return
	}
	if os.Args[1] == "serve" {
		logPath := ""
		if len(os.Args) > 3 {
			logPath = os.Args[3]
		}
		serve(os.Args[2], logPath)
		return
	}
	addr, cmd, args := os.Args[1], os.Args[2], os.Args[3:]
	switch cmd {
	case "each":
		c := dial(addr)
		call(c, "Handler.GetTelemetryHandler", GetHealthReq{RunID: 7})
		call(c, "Handler.TelemetryOptInHandler", OptInReq{OptInInfo: "yes"})
		call(c, "Handler.UpdateAgentConfig", AgtPelInfo{Asi: AgtSpecInfo{AgtPort: "8001"}})
		c.Close()
	case "unknown":
		c := dial(addr)
		call(c, "Handler.NoSuchMethod", AgtPelInfo{Asi: AgtSpecInfo{AgtPort: "8001"}})
		call(c, "Handler.UpdateAgentConfig", AgtPelInfo{Asi: AgtSpecInfo{AgtPort: "8001"}})
		c.Close()
	case "pipelined":
		pipelined(addr)
	case "debug":
		debugRows(addr)
	case "metrics":
		resp, body := httpGet(addr, "/metrics")
		fmt.Printf("status=%d type=%q\n%s", resp.StatusCode, resp.Header.Get("Content-Type"), body)
	case "get405":
		resp, body := httpGet(addr, "/_goRPC_")
		fmt.Printf("status=%d type=%q nosniff=%q body=%q\n", resp.StatusCode,
			resp.Header.Get("Content-Type"), resp.Header.Get("X-Content-Type-Options"), body)
	case "call":
		if len(args) != 3 {
			fail("usage: call <Service.Method> <kind> <value>")
		}
		c := dial(addr)
		call(c, args[0], argument(args[1], args[2]))
		c.Close()
	case "collect":
		if len(args) != 1 {
			fail("usage: collect <file>")
		}
		c := dial(addr)
		var r RPCResp
		err := c.Call("Handler.GetTelemetryHandler", GetHealthReq{RunID: 1}, &r)
		c.Close()
		fmt.Println(line("Handler.GetTelemetryHandler", err, &r))
		if werr := os.WriteFile(args[0], r.JsonBytes, 0o644); werr != nil {
			fail("write %s: %v", args[0], werr)
		}
	case "bench":
		port := ""
		if len(args) == 5 && args[3] == "port" {
			port = args[4]
		} else if len(args) != 3 {
			fail("usage: bench <conns> <calls per conn> <window> [port PORT]")
		}
		bench(addr, atoi(args[0]), atoi(args[1]), atoi(args[2]), port)
	case "soak":
		soak(addr, args)
	case "multiplex":
		if len(args) != 2 {
			fail("usage: multiplex <mode> <record file>")
		}
		multiplex(addr, args[0], args[1])
	case "idle":
		if len(args) != 1 {
			fail("usage: idle <conns>")
		}
		idle(addr, atoi(args[0]))
	default:
		fail("unknown command %q", cmd)
	}
}
