package main

import (
	"bytes"
	"encoding/json"
	"errors"
	"fmt"
	"math/rand"
	"os"
	"path/filepath"
	"syscall"
	"time"
)

// writer drops telemetry files into the data directory as the services of
// a server do: new files of unique names (some not valid telemetry, some
// written in two steps), rewrites in place of its own files that still
// wait, and files of fixed names replaced whole (written beside the spool,
// then linked or renamed into it). Every content is unique, so each can be
// traced into the documents.
type writer struct {
	r      *soakRun
	id     int
	rng    *rand.Rand
	seq    int
	recent []string // its own valid files that may still wait, for rewrites
}

const recentFiles = 64

func (w *writer) run() {
	for !w.r.loadOver() {
		switch p := w.rng.Intn(100); {
		case p < 58:
			w.create(true)
		case p < 65:
			w.create(false)
		case p < 80:
			w.rewrite()
		default:
			w.service()
		}
		w.r.pause(w.rng, 30*time.Millisecond, 200*time.Millisecond)
	}
}

func (w *writer) nextName(prefix string) string {
	w.seq++
	return fmt.Sprintf("%s%d-%d.json", prefix, w.id, w.seq)
}

func letters(rng *rand.Rand, n int) string {
	const abc = "abcdefghijklmnopqrstuvwxyz0123456789"
	b := make([]byte, n)
	for i := range b {
		b[i] = abc[rng.Intn(len(abc))]
	}
	return string(b)
}

// validContent is a unique, valid telemetry content for name, compact, and
// the bytes to write (compact, indented or spaced).
func validContent(rng *rand.Rand, name string, version, pad int) (compact, file []byte) {
	compact = []byte(fmt.Sprintf(
		`{"UMXService":"soak","timestamp":%d,"id":"%s#%d","load":[%d,%d.%02d,-3e2],`+
			`"detail":{"ok":true,"none":null,"pad":"%s"}}`,
		time.Now().UnixNano(), name, version, rng.Intn(100), rng.Intn(10), rng.Intn(100),
		letters(rng, pad)))
	switch rng.Intn(3) {
	case 0:
		return compact, compact
	case 1:
		var b bytes.Buffer
		_ = json.Indent(&b, compact, "", "  ")
		b.WriteByte('\n')
		return compact, b.Bytes()
	default:
		return compact, bytes.ReplaceAll(compact, []byte(`,"`), []byte(",\n\t \""))
	}
}

// invalidContent fails the agent's check in one of several ways.
func invalidContent(rng *rand.Rand, name string) []byte {
	forms := []string{
		`not json %s`,
		`{"UMXService":"soak","timestamp":"%s"}`,
		`{"UMXService":7,"id":"%s"}`,
		`["%s"]`,
		`{"UMXService":"soak","id":"%s"`,
		`{"UMXService":"soak","timestamp":1.5,"id":"%s"}`,
		`{"UMXService":"soak","id":"%s"} trailing`,
	}
	return []byte(fmt.Sprintf(forms[rng.Intn(len(forms))], name))
}

func (w *writer) padSize() int {
	if w.rng.Intn(20) == 0 {
		return 20<<10 + w.rng.Intn(80<<10)
	}
	return 50 + w.rng.Intn(2000)
}

// writeNew makes path with content; now and then in two writes with a
// pause between them, as a slow service does.
func writeNew(rng *rand.Rand, path string, content []byte, slow bool) error {
	f, err := os.OpenFile(path, os.O_WRONLY|os.O_CREATE|os.O_EXCL, 0o644)
	if err != nil {
		return err
	}
	defer f.Close()
	if slow && len(content) > 1 {
		half := len(content) / 2
		if _, err := f.Write(content[:half]); err != nil {
			return err
		}
		time.Sleep(time.Duration(20+rng.Intn(180)) * time.Millisecond)
		content = content[half:]
	}
	_, err = f.Write(content)
	return err
}

func (w *writer) create(valid bool) {
	name := w.nextName("w")
	path := filepath.Join(w.r.opt.dataDir, name)
	slow := w.rng.Intn(5) == 0
	if !valid {
		content := invalidContent(w.rng, name)
		w.r.ledger.addInvalid(name, content)
		var err error
		if w.rng.Intn(2) == 0 {
			err = writeNew(w.rng, path, content, slow)
		} else {
			err = w.placeOld(path, content)
		}
		if err != nil {
			w.r.fault("writer: %v", err)
			return
		}
		w.r.ledger.wroteInvalid(len(content))
		return
	}
	compact, content := validContent(w.rng, name, 1, w.padSize())
	v := w.r.ledger.addValid(name, compact)
	if err := writeNew(w.rng, path, content, slow); err != nil {
		w.r.fault("writer: %v", err)
		return
	}
	w.r.ledger.written(v, len(content), false)
	w.recent = append(w.recent, name)
	if len(w.recent) > recentFiles {
		w.recent = w.recent[1:]
	}
}

// placeOld puts a file last modified two minutes ago into the spool, as a
// copy that keeps its times does (the agent deletes such a file at once
// when it fails the check).
func (w *writer) placeOld(path string, content []byte) error {
	w.seq++
	tmp := filepath.Join(w.r.opt.scratch, fmt.Sprintf("w%d-%d.tmp", w.id, w.seq))
	if err := os.WriteFile(tmp, content, 0o644); err != nil {
		return err
	}
	defer os.Remove(tmp)
	old := time.Now().Add(-2 * time.Minute)
	if err := os.Chtimes(tmp, old, old); err != nil {
		return err
	}
	return os.Link(tmp, path)
}

// rewrite writes a new content over one of its files that still waits, in
// place (truncated, then written; sometimes with a pause between).
func (w *writer) rewrite() {
	if len(w.recent) == 0 {
		return
	}
	i := w.rng.Intn(len(w.recent))
	name := w.recent[i]
	w.seq++
	compact, content := validContent(w.rng, name, w.seq, w.padSize())
	v := w.r.ledger.addValid(name, compact)
	f, err := os.OpenFile(filepath.Join(w.r.opt.dataDir, name), os.O_WRONLY|os.O_TRUNC, 0)
	if err != nil {
		if !errors.Is(err, os.ErrNotExist) {
			w.r.fault("writer: %v", err)
		}
		// Taken by a collection: it is no longer this writer's to change.
		w.recent = append(w.recent[:i], w.recent[i+1:]...)
		return
	}
	defer f.Close()
	w.r.ledger.written(v, 0, true) // the old content is gone from here on
	if w.rng.Intn(3) == 0 {
		time.Sleep(time.Duration(10+w.rng.Intn(100)) * time.Millisecond)
	}
	if _, err := f.Write(content); err != nil {
		w.r.fault("writer: %v", err)
		return
	}
	w.r.ledger.written(v, len(content), true)
}

// service replaces one of its fixed-name files whole: written beside the
// spool, then linked into place, or renamed over the older one still
// waiting there.
func (w *writer) service() {
	name := fmt.Sprintf("svc%d-%d.json", w.id, w.rng.Intn(3))
	w.seq++
	tmp := filepath.Join(w.r.opt.scratch, fmt.Sprintf("w%d-%d.tmp", w.id, w.seq))
	compact, content := validContent(w.rng, name, w.seq, w.padSize())
	if err := os.WriteFile(tmp, content, 0o644); err != nil {
		w.r.fault("writer: %v", err)
		return
	}
	v := w.r.ledger.addValid(name, compact)
	dst := filepath.Join(w.r.opt.dataDir, name)
	err := os.Link(tmp, dst)
	replaced := false
	if errors.Is(err, syscall.EEXIST) {
		err = os.Rename(tmp, dst)
		replaced = true
	} else {
		os.Remove(tmp)
	}
	if err != nil {
		w.r.fault("writer: %v", err)
		return
	}
	w.r.ledger.written(v, len(content), replaced)
}

// bursts drop many files at once now and then: alternately many small
// ones (the agent takes them on a thread of the collection) and a few big
// ones (a document of several MiB, read and generated on threads).
func (r *soakRun) bursts(every time.Duration) {
	rng := rand.New(rand.NewSource(time.Now().UnixNano()))
	for n := 0; r.sleepUnlessOver(every); n++ {
		count, pad := 150, 0
		if n%2 == 1 {
			count, pad = 16, 640<<10
		}
		for i := 0; i < count; i++ {
			name := fmt.Sprintf("b%d-%d.json", n, i)
			size := pad
			if size == 0 {
				size = 50 + rng.Intn(500)
			}
			compact, content := validContent(rng, name, 1, size)
			v := r.ledger.addValid(name, compact)
			if err := writeNew(rng, filepath.Join(r.opt.dataDir, name), content, false); err != nil {
				r.fault("burst: %v", err)
				return
			}
			r.ledger.written(v, len(content), false)
		}
		r.bursted++
	}
}
