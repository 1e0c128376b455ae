package main

import (
	"bufio"
	"fmt"
	"os"
	"sort"
	"strconv"
	"strings"
	"time"
)

// sample is the agent's use of memory, descriptors and threads at one time.
type sample struct {
	at      time.Duration // since the load began
	rssKiB  int64
	anonKiB int64
	fds     int
	threads int
}

func readSample(pid int, at time.Duration) (sample, error) {
	s := sample{at: at}
	f, err := os.Open(fmt.Sprintf("/proc/%d/status", pid))
	if err != nil {
		return s, err
	}
	defer f.Close()
	sc := bufio.NewScanner(f)
	for sc.Scan() {
		fields := strings.Fields(sc.Text())
		if len(fields) < 2 {
			continue
		}
		n, _ := strconv.ParseInt(fields[1], 10, 64)
		switch fields[0] {
		case "VmRSS:":
			s.rssKiB = n
		case "RssAnon:":
			s.anonKiB = n
		case "Threads:":
			s.threads = int(n)
		}
	}
	fds, err := os.ReadDir(fmt.Sprintf("/proc/%d/fd", pid))
	if err != nil {
		return s, err
	}
	s.fds = len(fds)
	return s, nil
}

// sampleLoad samples the agent every interval until the load is over,
// writing each sample to the CSV file.
func (r *soakRun) sampleLoad(every time.Duration, csv *os.File) {
	fmt.Fprintln(csv, "seconds,rss_kib,rss_anon_kib,fds,threads")
	for {
		s, err := readSample(r.opt.pid, time.Since(r.loadStart))
		if err != nil {
			r.fault("sampling the agent: %v (is it still running?)", err)
			r.endLoad()
			return
		}
		fmt.Fprintf(csv, "%.1f,%d,%d,%d,%d\n", s.at.Seconds(), s.rssKiB, s.anonKiB, s.fds, s.threads)
		r.samplesMu.Lock()
		r.samples = append(r.samples, s)
		r.samplesMu.Unlock()
		if !r.sleepUnlessOver(every) {
			return
		}
	}
}

// A metric is flat when, after the warm-up, its median over the second
// half of the samples is at most its median over the first half plus its
// allowance; threads must also stay within their bound. Medians, because
// the peaks come and go with the load: a burst of files collected, a
// stalled peer whose reply the agent holds for minutes. A leak raises the
// median as much as the peak.
type metric struct {
	name      string
	unit      string
	value     func(sample) float64
	allowance float64
	bound     float64 // 0: none
}

// Threads: main, the RPC task (its event loop), the work pool's 20 (every
// call, the collections' parallel work, settling), and the resolver thread
// of a registration's HTTPS request.
const threadBound = 2 + 20 + 1

var metrics = []metric{
	{"RSS", "MiB", func(s sample) float64 { return float64(s.rssKiB) / 1024 }, 2, 0},
	{"RssAnon", "MiB", func(s sample) float64 { return float64(s.anonKiB) / 1024 }, 2, 0},
	{"descriptors", "", func(s sample) float64 { return float64(s.fds) }, 4, 0},
	{"threads", "", func(s sample) float64 { return float64(s.threads) }, 4, threadBound},
}

// warmUp is the part of a load of length d left out of the rule.
func warmUp(d time.Duration) time.Duration {
	w := d / 5
	if w < 30*time.Second {
		w = 30 * time.Second
	}
	return w
}

func median(v []float64) float64 {
	s := append([]float64(nil), v...)
	sort.Float64s(s)
	if len(s)%2 == 1 {
		return s[len(s)/2]
	}
	return (s[len(s)/2-1] + s[len(s)/2]) / 2
}

func peak(v []float64) float64 {
	top := v[0]
	for _, x := range v {
		if x > top {
			top = x
		}
	}
	return top
}

// flatness prints each metric's figures and returns the metrics that broke
// the rule.
func flatness(samples []sample, load time.Duration) (lines []string, broken []string) {
	warm := warmUp(load)
	mid := warm + (load-warm)/2
	var first, second []sample
	for _, s := range samples {
		switch {
		case s.at < warm:
		case s.at < mid:
			first = append(first, s)
		default:
			second = append(second, s)
		}
	}
	if len(first) == 0 || len(second) == 0 {
		return nil, []string{"too few samples after the warm-up"}
	}
	const row = "%-12s %10s %12s %12s %10s %10s %10s %10s"
	lines = append(lines, fmt.Sprintf(row, "", "start", "median 1st", "median 2nd", "allowance",
		"peak 1st", "peak 2nd", "verdict"))
	for _, m := range metrics {
		values := func(ss []sample) []float64 {
			v := make([]float64, len(ss))
			for i, s := range ss {
				v[i] = m.value(s)
			}
			return v
		}
		a, b := values(first), values(second)
		verdict := "flat"
		if median(b) > median(a)+m.allowance {
			verdict = "GROWS"
			broken = append(broken, m.name)
		}
		if m.bound > 0 && (peak(a) > m.bound || peak(b) > m.bound) {
			verdict = fmt.Sprintf("ABOVE %.0f", m.bound)
			broken = append(broken, m.name)
		}
		lines = append(lines, fmt.Sprintf(row, m.name, m.format(m.value(samples[0])),
			m.format(median(a)), m.format(median(b)), "+"+m.format(m.allowance), m.format(peak(a)),
			m.format(peak(b)), verdict))
	}
	return lines, broken
}

func (m metric) format(v float64) string {
	if m.unit == "" {
		return strconv.FormatFloat(v, 'f', 0, 64)
	}
	return strconv.FormatFloat(v, 'f', 1, 64) + " " + m.unit
}
