package main

import (
	"encoding/json"
	"flag"
	"fmt"
	"math/rand"
	"net/rpc"
	"os"
	"sort"
	"strings"
	"sync"
	"time"
)

// soakOptions are the soak driver's flags (scripts/soak.sh passes them).
type soakOptions struct {
	addr     string
	load     time.Duration
	dataDir  string
	scratch  string
	logPath  string
	confPath string
	samples  string
	pid      int
	writers  int
}

// soakRun is one soak: mixed load on a running agent for a while, then a
// drain and the accounting of every file, the flatness of the agent's
// memory, descriptors and threads, and the figures.
type soakRun struct {
	opt       soakOptions
	ledger    *ledger
	calls     *callStats
	guid      string
	loadStart time.Time
	loadEnd   time.Time
	over      chan struct{} // closed when the load ends
	endOnce   sync.Once

	samplesMu sync.Mutex
	samples   []sample
	rotated   []string // owned by rotateLogs until the load is over
	lastOptIn string   // owned by optIns until the load is over
	bursted   int      // owned by bursts until the load is over

	faultsMu sync.Mutex
	faults   []string
	nFaults  int
}

func soak(addr string, args []string) {
	opt := soakOptions{addr: addr}
	fs := flag.NewFlagSet("soak", flag.ExitOnError)
	fs.DurationVar(&opt.load, "load", 30*time.Minute, "how long the mixed load runs")
	fs.StringVar(&opt.dataDir, "data", "/var/opt/tamrik/telemetry/data", "the agent's data directory")
	fs.StringVar(&opt.scratch, "scratch", "", "a folder on the data directory's file system for whole-file replacements")
	fs.StringVar(&opt.logPath, "log", "/var/opt/tamrik/log/telemetry/agent.log", "the agent's log")
	fs.StringVar(&opt.confPath, "conf", "/etc/opt/tamrik/telemetry/config/telemetry.json", "the telemetry configuration")
	fs.StringVar(&opt.samples, "samples", "samples.csv", "where the samples go (CSV)")
	fs.IntVar(&opt.pid, "pid", 0, "the agent's process id")
	fs.IntVar(&opt.writers, "writers", 4, "writers of data files")
	fs.Parse(args)
	if opt.pid <= 0 || opt.scratch == "" {
		fail("soak: -pid and -scratch are needed")
	}
	r := &soakRun{opt: opt, ledger: newLedger(), calls: newCallStats(), over: make(chan struct{})}
	if r.run() {
		fmt.Println("soak driver: PASS")
		return
	}
	fmt.Println("soak driver: FAIL")
	os.Exit(1)
}

func (r *soakRun) fault(format string, args ...interface{}) {
	r.faultsMu.Lock()
	defer r.faultsMu.Unlock()
	r.nFaults++
	if len(r.faults) < 20 {
		r.faults = append(r.faults, fmt.Sprintf(format, args...))
	}
}

// endLoad ends the load (early when the agent is gone).
func (r *soakRun) endLoad() { r.endOnce.Do(func() { close(r.over) }) }

func (r *soakRun) loadOver() bool {
	select {
	case <-r.over:
		return true
	default:
		return false
	}
}

// sleepUnlessOver sleeps d; false when the load ended meanwhile.
func (r *soakRun) sleepUnlessOver(d time.Duration) bool {
	select {
	case <-r.over:
		return false
	case <-time.After(d):
		return true
	}
}

func (r *soakRun) pause(rng *rand.Rand, least, most time.Duration) {
	d := least
	if most > least {
		d += time.Duration(rng.Int63n(int64(most - least)))
	}
	r.sleepUnlessOver(d)
}

type telemetryConf struct {
	OptIn string `json:"opt-in"`
	GUID  string `json:"guid"`
}

func readConf(path string) (telemetryConf, error) {
	var c telemetryConf
	raw, err := os.ReadFile(path)
	if err == nil {
		err = json.Unmarshal(raw, &c)
	}
	return c, err
}

// scaled is d/div held between least and most.
func scaled(d time.Duration, div int, least, most time.Duration) time.Duration {
	v := d / time.Duration(div)
	if v < least {
		return least
	}
	if v > most {
		return most
	}
	return v
}

// sampleEvery: about 600 samples a run, one a second at most.
func (r *soakRun) sampleEvery() time.Duration {
	return scaled(r.opt.load, 600, time.Second, 5*time.Second)
}

func (r *soakRun) run() bool {
	conf, err := readConf(r.opt.confPath)
	if err != nil || conf.GUID == "" {
		fail("soak: the telemetry configuration holds no GUID: %v", err)
	}
	r.guid = conf.GUID
	csv, err := os.Create(r.opt.samples)
	if err != nil {
		fail("soak: %v", err)
	}
	defer csv.Close()
	load := r.opt.load
	fmt.Printf("soak: %v of mixed load on the agent (pid %d), then a drain\n", load, r.opt.pid)

	r.loadStart = time.Now()
	r.loadEnd = r.loadStart.Add(load)
	var wg sync.WaitGroup
	start := func(f func()) {
		wg.Add(1)
		go func() {
			defer wg.Done()
			f()
		}()
	}
	start(func() { r.sampleLoad(r.sampleEvery(), csv) })
	for i := 0; i < r.opt.writers; i++ {
		w := &writer{r: r, id: i, rng: rand.New(rand.NewSource(time.Now().UnixNano() + int64(i)))}
		start(w.run)
	}
	start(func() { r.bursts(scaled(load, 8, 5*time.Second, time.Minute)) })
	for i := 0; i < 3; i++ {
		start(func() { r.collector("collect (one connection)", true, 200*time.Millisecond, time.Second) })
	}
	start(func() { r.collector("collect (a connection each)", false, 300*time.Millisecond, 1500*time.Millisecond) })
	start(r.hostile)
	start(r.sleeper)
	start(r.optIns)
	start(r.portUpdates)
	start(r.debugPage)
	start(func() { r.rotateLogs(scaled(load, 10, 5*time.Second, 2*time.Minute)) })

	r.sleepUnlessOver(load)
	r.endLoad()
	wg.Wait()
	fmt.Printf("soak: load over after %v; every peer closed; draining\n", time.Since(r.loadStart).Round(time.Second))

	drains := r.drain()
	final, err := readSample(r.opt.pid, time.Since(r.loadStart))
	if err != nil {
		r.fault("sampling the agent after the drain: %v", err)
	}
	left, err := listSpool(r.opt.dataDir)
	if err != nil {
		r.fault("listing the data directory: %v", err)
	}
	acc := r.ledger.account(left, rejectedNames(r.logFiles()))
	r.checkConf()
	return r.report(acc, drains, final)
}

// drain collects until two collections in a row hand over no valid file
// and none is left in the spool, each on a connection of its own closed in
// order (the delivery is then confirmed at once).
func (r *soakRun) drain() int {
	const kind = "drain collection"
	empty := 0
	n := 0
	for ; n < 50 && (empty < 2 || r.validInSpool()); n++ {
		c, err := rpc.DialHTTP("tcp", r.opt.addr)
		if err != nil {
			r.fault("%s: dial: %v", kind, err)
			return n
		}
		var resp RPCResp
		err = callWithin(c, "Handler.GetTelemetryHandler", GetHealthReq{RunID: 1}, &resp, collectLimit)
		c.Close()
		r.calls.add(kind, errText(err))
		if err != nil {
			r.fault("%s: %v", kind, err)
			return n
		}
		before := r.ledger.deliveredEntries()
		r.received(kind, &resp)
		if r.ledger.deliveredEntries() == before {
			empty++
		} else {
			empty = 0
		}
		time.Sleep(300 * time.Millisecond)
	}
	if empty < 2 || r.validInSpool() {
		r.fault("the drain still found files after %d collections", n)
	}
	return n
}

func (r *soakRun) validInSpool() bool {
	left, err := listSpool(r.opt.dataDir)
	if err != nil {
		return false // the accounting says why
	}
	for _, f := range left {
		if r.ledger.isValid(f.raw) {
			return true
		}
	}
	return false
}

func (l *ledger) deliveredEntries() int {
	l.mu.Lock()
	defer l.mu.Unlock()
	return l.entries
}

// checkConf: the configuration holds the last opt-in stored and the GUID.
func (r *soakRun) checkConf() {
	conf, err := readConf(r.opt.confPath)
	switch {
	case err != nil:
		r.fault("the telemetry configuration after the load: %v", err)
	case conf.GUID != r.guid:
		r.fault("the telemetry configuration's GUID changed: %q", conf.GUID)
	case r.lastOptIn != "" && conf.OptIn != r.lastOptIn:
		r.fault("the telemetry configuration holds opt-in %q, not the last stored %q", conf.OptIn,
			r.lastOptIn)
	}
}

func (r *soakRun) report(a accounting, drains int, final sample) bool {
	ok := true
	l := r.ledger
	fmt.Printf("\n== calls (%v of load)\n", r.opt.load)
	r.calls.print()
	fmt.Printf("\n== files\n")
	fmt.Printf("written: %d valid contents (%d writers, %d bursts), %d files not valid telemetry, %.1f MiB\n",
		a.validWritten, r.opt.writers, r.bursted, a.invalidWritten, float64(l.bytes)/(1<<20))
	fmt.Printf("received: %d documents, %d entries (%d drain collections at the end)\n", l.documents, l.entries, drains)
	fmt.Printf("owed (the last content of each file, unless its writer replaced it): %d\n", a.required)
	fmt.Printf("  delivered: %d (of them %d more than once: at least once after a reply not delivered)\n",
		a.deliveredOnce, a.duplicate)
	fmt.Printf("  still waiting after the drain: %d %s\n", a.validWaiting, names(a.waitingNames))
	fmt.Printf("  LOST: %d %s\n", a.lost, names(a.lostNames))
	fmt.Printf("replaced by their writer while waiting (owed to nobody): %d, of them delivered before: %d\n",
		a.superseded, a.supersededDelivered)
	fmt.Printf("not valid telemetry: %d rejected and deleted (%d named by a rejection line; lines written during a copy-and-truncate are lost), %d still in the spool (modified within the last minute)\n",
		a.invalidGone, a.invalidGoneLogged, a.invalidWaiting)
	fmt.Printf("entries that are no content written: %d %s\n", l.unknown, l.example)
	fmt.Printf("files in the spool no writer made: %d %s\n", len(a.strangers), names(a.strangers))
	if a.lost > 0 || a.validWaiting > 0 || l.unknown > 0 || len(a.strangers) > 0 {
		ok = false
	}

	fmt.Printf("\n== agent (samples every %v; warm-up %v; rule: after the warm-up, the median of the second half is at most the median of the first half plus the allowance, and threads stay within %d)\n",
		r.sampleEvery(), warmUp(r.opt.load), threadBound)
	r.samplesMu.Lock()
	lines, broken := flatness(r.samples, r.opt.load)
	r.samplesMu.Unlock()
	for _, line := range lines {
		fmt.Println(line)
	}
	fmt.Printf("after the drain: RSS %.1f MiB, RssAnon %.1f MiB, %d descriptors, %d threads\n",
		float64(final.rssKiB)/1024, float64(final.anonKiB)/1024, final.fds, final.threads)
	if len(broken) > 0 {
		fmt.Printf("NOT FLAT: %s\n", strings.Join(broken, ", "))
		ok = false
	}

	r.faultsMu.Lock()
	defer r.faultsMu.Unlock()
	if r.nFaults > 0 {
		fmt.Printf("\n== %d faults\n%s\n", r.nFaults, strings.Join(r.faults, "\n"))
		ok = false
	}
	return ok
}

func names(list []string) string {
	if len(list) == 0 {
		return ""
	}
	if len(list) > 10 {
		return fmt.Sprintf("(%s, ...)", strings.Join(list[:10], ", "))
	}
	return fmt.Sprintf("(%s)", strings.Join(list, ", "))
}

// callStats counts the calls of each kind and their outcomes.
type callStats struct {
	mu    sync.Mutex
	kinds map[string]map[string]int // kind -> outcome ("" for ok) -> count
}

func newCallStats() *callStats { return &callStats{kinds: map[string]map[string]int{}} }

func (c *callStats) add(kind, outcome string) {
	c.mu.Lock()
	defer c.mu.Unlock()
	if c.kinds[kind] == nil {
		c.kinds[kind] = map[string]int{}
	}
	c.kinds[kind][outcome]++
}

func (c *callStats) print() {
	c.mu.Lock()
	defer c.mu.Unlock()
	var kinds []string
	for k := range c.kinds {
		kinds = append(kinds, k)
	}
	sort.Strings(kinds)
	for _, k := range kinds {
		total := 0
		var other []string
		for outcome, n := range c.kinds[k] {
			total += n
			if outcome != "" {
				other = append(other, fmt.Sprintf("%d %s", n, outcome))
			}
		}
		sort.Strings(other)
		extra := ""
		if len(other) > 0 {
			extra = "; " + strings.Join(other, "; ")
		}
		fmt.Printf("%-36s %7d%s\n", k, total, extra)
	}
}
