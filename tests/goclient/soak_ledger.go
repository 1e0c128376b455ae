package main

import (
	"bytes"
	"crypto/sha256"
	"encoding/json"
	"fmt"
	"os"
	"path/filepath"
	"sort"
	"strings"
	"sync"
)

type digest [sha256.Size]byte

// version is one content a writer put (or tried to put) in the data
// directory under a name. Valid contents are known by the digest of their
// compact form, which the agent's re-indented document keeps.
type version struct {
	name    string
	written bool // the write happened (a rewrite finds its file gone: no)
	// A later write of the same name replaced this content while it waited
	// in the spool (its writer's doing), so no collection owes it.
	superseded bool
}

// ledger records every file content the writers made and every content a
// peer received in a document that the agent may count as delivered.
type ledger struct {
	mu        sync.Mutex
	valid     map[digest]*version
	byName    map[string][]*version // valid versions of a name, oldest first
	invalid   map[digest]string     // raw content -> name, for the files that fail the check
	delivered map[digest]int
	documents int
	entries   int
	unknown   int
	example   string // one unknown entry, shortened
	bytes     int64  // bytes written
}

func newLedger() *ledger {
	return &ledger{valid: map[digest]*version{}, byName: map[string][]*version{},
		invalid: map[digest]string{}, delivered: map[digest]int{}}
}

func compactDigest(raw []byte) (digest, bool) {
	var b bytes.Buffer
	if err := json.Compact(&b, raw); err != nil {
		return digest{}, false
	}
	return sha256.Sum256(b.Bytes()), true
}

// addValid records a valid content before it is written, so that a
// collection that takes it at once finds it known.
func (l *ledger) addValid(name string, compact []byte) *version {
	v := &version{name: name}
	l.mu.Lock()
	defer l.mu.Unlock()
	l.valid[sha256.Sum256(compact)] = v
	l.byName[name] = append(l.byName[name], v)
	return v
}

func (l *ledger) addInvalid(name string, raw []byte) {
	l.mu.Lock()
	defer l.mu.Unlock()
	l.invalid[sha256.Sum256(raw)] = name
}

// written marks v as in place; with replaced, every earlier version of its
// name was overwritten by the writer (a rewrite in place, or a rename over
// a file still waiting).
func (l *ledger) written(v *version, size int, replaced bool) {
	l.mu.Lock()
	defer l.mu.Unlock()
	v.written = true
	l.bytes += int64(size)
	if !replaced {
		return
	}
	for _, old := range l.byName[v.name] {
		if old != v {
			old.superseded = true
		}
	}
}

func (l *ledger) wroteInvalid(size int) {
	l.mu.Lock()
	defer l.mu.Unlock()
	l.bytes += int64(size)
}

// isValid: raw is a valid content some writer wrote.
func (l *ledger) isValid(raw []byte) bool {
	h, ok := compactDigest(raw)
	if !ok {
		return false
	}
	l.mu.Lock()
	defer l.mu.Unlock()
	_, known := l.valid[h]
	return known
}

// telemetryDocument is the collected document, as far as the accounting
// reads it.
type telemetryDocument struct {
	ServerGUID string
	Timestamp  string
	Telemetry  []struct {
		ServiceTelemetryInfo json.RawMessage
	}
}

// deliver records a document a peer received whole; it returns a fault
// text, or "".
func (l *ledger) deliver(doc []byte, guid string) string {
	if len(doc) == 0 {
		return ""
	}
	var d telemetryDocument
	if err := json.Unmarshal(doc, &d); err != nil {
		return fmt.Sprintf("a document is not JSON: %v", err)
	}
	if d.ServerGUID != guid {
		return fmt.Sprintf("a document names the GUID %q, not %q", d.ServerGUID, guid)
	}
	l.mu.Lock()
	defer l.mu.Unlock()
	l.documents++
	for _, e := range d.Telemetry {
		l.entries++
		h, ok := compactDigest(e.ServiceTelemetryInfo)
		if _, known := l.valid[h]; !ok || !known {
			l.unknown++
			if l.example == "" {
				l.example = shorten(string(e.ServiceTelemetryInfo), 160)
			}
			continue
		}
		l.delivered[h]++
	}
	return ""
}

func shorten(s string, n int) string {
	if len(s) <= n {
		return s
	}
	return s[:n] + "..."
}

// spoolFile is a regular file left in the data directory.
type spoolFile struct {
	name string
	raw  []byte
}

// listSpool reads the regular files of the data directory (not its
// subdirectories: the agent's own folders are no spool).
func listSpool(dir string) ([]spoolFile, error) {
	entries, err := os.ReadDir(dir)
	if err != nil {
		return nil, err
	}
	var out []spoolFile
	for _, e := range entries {
		if !e.Type().IsRegular() {
			continue
		}
		raw, err := os.ReadFile(filepath.Join(dir, e.Name()))
		if err != nil {
			return nil, err
		}
		out = append(out, spoolFile{e.Name(), raw})
	}
	return out, nil
}

// accounting is the outcome of the final check.
type accounting struct {
	validWritten, invalidWritten       int
	required, deliveredOnce, duplicate int
	supersededDelivered, superseded    int
	validWaiting, lost                 int
	lostNames, waitingNames            []string
	invalidGone, invalidGoneLogged     int
	invalidWaiting                     int
	strangers                          []string // files in the spool no writer made
}

// account checks every content against the deliveries and what is left in
// the spool after the drain. rejected holds the names the agent's log
// reports as rejected.
func (l *ledger) account(left []spoolFile, rejected map[string]bool) accounting {
	l.mu.Lock()
	defer l.mu.Unlock()
	var a accounting
	waiting := map[digest]bool{}
	invalidLeft := map[string]bool{}
	for _, f := range left {
		if name, ok := l.invalid[sha256.Sum256(f.raw)]; ok {
			invalidLeft[name] = true
			continue
		}
		if h, ok := compactDigest(f.raw); ok {
			if _, known := l.valid[h]; known {
				waiting[h] = true
				continue
			}
		}
		a.strangers = append(a.strangers, f.name)
	}
	for h, v := range l.valid {
		if !v.written {
			continue
		}
		a.validWritten++
		n := l.delivered[h]
		if v.superseded {
			a.superseded++
			if n > 0 {
				a.supersededDelivered++
			}
			continue
		}
		a.required++
		switch {
		case n > 0:
			a.deliveredOnce++
			if n > 1 {
				a.duplicate++
			}
		case waiting[h]:
			a.validWaiting++
			a.waitingNames = append(a.waitingNames, v.name)
		default:
			a.lost++
			a.lostNames = append(a.lostNames, v.name)
		}
	}
	for _, name := range l.invalid {
		a.invalidWritten++
		if invalidLeft[name] {
			a.invalidWaiting++
			continue
		}
		a.invalidGone++
		if rejected[name] {
			a.invalidGoneLogged++
		}
	}
	sort.Strings(a.lostNames)
	sort.Strings(a.waitingNames)
	return a
}

// rejectedNames reads the names of the files the agent's log lines report
// as rejected, from every log file given.
func rejectedNames(paths []string) map[string]bool {
	const head = "Error while unmarshal the json, file : "
	const tail = " is not json or format is not as per telemetry"
	names := map[string]bool{}
	for _, p := range paths {
		raw, err := os.ReadFile(p)
		if err != nil {
			continue
		}
		for _, line := range strings.Split(string(raw), "\n") {
			i := strings.Index(line, head)
			if i < 0 {
				continue
			}
			rest := line[i+len(head):]
			if j := strings.Index(rest, tail); j >= 0 {
				names[filepath.Base(rest[:j])] = true
			}
		}
	}
	return names
}
