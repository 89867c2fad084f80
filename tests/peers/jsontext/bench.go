package main

import (
	"bufio"
	"bytes"
	"encoding/json"
	"flag"
	"fmt"
	"os"
	"path/filepath"
	"runtime"
	"sort"
	"testing"
)

// The "bench" mode times encoding/json on the records that the agent's benchmark
// (bench/transport_json_bench.cc) writes with its own writer:
//
//	go run . bench <dir>
//
// <dir> holds events.json and samples.json, each one JSON list. The records are read back,
// written again by encoding/json and compared byte for byte with the agent's text (a mismatch
// fails the run), then timed written as one array and as batches of 100 records, each the median
// of five runs. Each line of the output is "<set> <shape> <ns per record> <records>"; the first
// line names the Go release.

const (
	batchSize   = 100
	repetitions = 5
	benchTime   = "300ms" // per repetition
)

func runBench(w *bufio.Writer, dir string) error {
	testing.Init()
	if err := flag.Set("test.benchtime", benchTime); err != nil {
		return err
	}
	fmt.Fprintf(w, "# %s GOMAXPROCS=%d\n", runtime.Version(), runtime.GOMAXPROCS(0))
	var events []Event
	if err := timeSet(w, dir, "events", &events, func(i, j int) interface{} { return events[i:j] },
		func() int { return len(events) }); err != nil {
		return err
	}
	var samples []QuerySample
	return timeSet(w, dir, "samples", &samples, func(i, j int) interface{} { return samples[i:j] },
		func() int { return len(samples) })
}

// timeSet reads <dir>/<name>.json into list, checks that Go writes it as the agent did, and
// prints the time per record of the two shapes.
func timeSet(w *bufio.Writer, dir, name string, list interface{}, part func(i, j int) interface{},
	count func() int) error {
	agent, err := os.ReadFile(filepath.Join(dir, name+".json"))
	if err != nil {
		return err
	}
	if err := json.Unmarshal(agent, list); err != nil {
		return fmt.Errorf("%s: %v", name, err)
	}
	n := count()
	if n == 0 {
		return fmt.Errorf("%s: no records", name)
	}
	ours, err := json.Marshal(part(0, n))
	if err != nil {
		return fmt.Errorf("%s: %v", name, err)
	}
	if !bytes.Equal(ours, agent) {
		at := 0
		for at < len(ours) && at < len(agent) && ours[at] == agent[at] {
			at++
		}
		return fmt.Errorf("%s: encoding/json writes other bytes than the agent from offset %d",
			name, at)
	}
	array := median(func(b *testing.B) {
		for i := 0; i < b.N; i++ {
			if _, err := json.Marshal(part(0, n)); err != nil {
				b.Fatal(err)
			}
		}
	})
	batches := median(func(b *testing.B) {
		for i := 0; i < b.N; i++ {
			for at := 0; at < n; at += batchSize {
				end := at + batchSize
				if end > n {
					end = n
				}
				if _, err := json.Marshal(part(at, end)); err != nil {
					b.Fatal(err)
				}
			}
		}
	})
	fmt.Fprintf(w, "%s array %.1f %d\n", name, array/float64(n), n)
	fmt.Fprintf(w, "%s batch%d %.1f %d\n", name, batchSize, batches/float64(n), n)
	return nil
}

// median runs the benchmark `repetitions` times and gives the median time per operation in ns.
func median(f func(b *testing.B)) float64 {
	times := make([]float64, repetitions)
	for i := range times {
		r := testing.Benchmark(f)
		times[i] = float64(r.T.Nanoseconds()) / float64(r.N)
	}
	sort.Float64s(times)
	return times[len(times)/2]
}
