package main

import (
	"bytes"
	"errors"
	"fmt"
	"io"
	"os"
	"time"
)

// rotateLogs rotates the agent's log as logrotate would, by renaming and by
// copy-and-truncate in turn. Rotated files are kept (agent.log.1, .2, ...)
// for the checks at the end.
func (r *soakRun) rotateLogs(every time.Duration) {
	for n := 1; r.sleepUnlessOver(every); n++ {
		dst := fmt.Sprintf("%s.%d", r.opt.logPath, n)
		var err error
		if n%2 == 1 {
			err = os.Rename(r.opt.logPath, dst)
		} else {
			err = copyTruncate(r.opt.logPath, dst)
		}
		if errors.Is(err, os.ErrNotExist) {
			continue // renamed away and not opened again yet: no call since
		}
		if err != nil {
			r.fault("rotating the log: %v", err)
			return
		}
		r.rotated = append(r.rotated, dst)
	}
}

// copyTruncate copies the log's whole lines to dst and empties the log.
// Lines written between the copy and the truncation are lost, as they are
// with logrotate's copytruncate.
func copyTruncate(log, dst string) error {
	f, err := os.OpenFile(log, os.O_RDWR, 0)
	if err != nil {
		return err
	}
	defer f.Close()
	content, err := io.ReadAll(f)
	if err != nil {
		return err
	}
	if i := bytes.LastIndexByte(content, '\n'); i >= 0 {
		content = content[:i+1]
	} else {
		content = nil
	}
	if err := os.WriteFile(dst, content, 0o644); err != nil {
		return err
	}
	return f.Truncate(0)
}

// logFiles is every file holding the agent's lines, oldest first.
func (r *soakRun) logFiles() []string {
	return append(append([]string(nil), r.rotated...), r.opt.logPath)
}
