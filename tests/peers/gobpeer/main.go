// Command gobpeer is the conformance peer of the agent's typed object stream
// (src/runtime/sniffer/gob_*.cc): it writes and reads the records of the sniffer link with Go's
// own encoding/gob, standard library only.
//
//	gobpeer version                 the Go release the golden files are compared under
//	gobpeer stream <set>            the encoded records of a set, on standard output
//	gobpeer golden <dir>            writes <dir>/<set>.gob for every golden set, each from a
//	                                fresh process (Go numbers types per process), and
//	                                <dir>/go_version.txt
//	gobpeer send <socket> <set>     dials the unix socket and writes the set's records
//	gobpeer recv <socket> <set>     dials the unix socket, reads records until the end of the
//	                                stream and compares them with the set; prints "ok <n>"
//	gobpeer sniffer <socket> <set> <n>
//	                                acts as the sniffer agent: dials the agent's socket (waiting
//	                                for it to listen), writes the set's samples while it reads
//	                                MetricAgentData records, and hangs up after the n-th record;
//	                                prints each record as "info <type> <name> <value>" (texts
//	                                quoted) and then "sent <k>"
//
// Regenerate the golden files with
//
//	cd tests/peers/gobpeer && go run . golden ../../../src/runtime/sniffer/testdata/gob
package main

import (
	"bufio"
	"encoding/gob"
	"fmt"
	"io"
	"net"
	"os"
	"os/exec"
	"path/filepath"
	"reflect"
	"runtime"
	"strconv"
	"strings"
	"time"
)

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, "gobpeer: "+format+"\n", args...)
	os.Exit(1)
}

func usage() {
	fmt.Fprintln(os.Stderr, "usage: gobpeer version | stream <set> | golden <dir> | send <socket> <set> | recv <socket> <set> | sniffer <socket> <set> <n>")
	os.Exit(2)
}

// goMinor is the Go release without its patch level ("go1.19").
func goMinor() string {
	v := runtime.Version()
	if parts := strings.SplitN(v, ".", 3); len(parts) == 3 {
		return parts[0] + "." + parts[1]
	}
	return v
}

func records(name string) ([]interface{}, func() interface{}) {
	r, fresh, ok := set(name)
	if !ok {
		fail("unknown set %q", name)
	}
	return r, fresh
}

func encodeAll(w io.Writer, name string) {
	r, _ := records(name)
	enc := gob.NewEncoder(w)
	for i, v := range r {
		if err := enc.Encode(v); err != nil {
			fail("encoding record %d of %s: %v", i, name, err)
		}
	}
}

func dial(socket string) net.Conn {
	conn, err := net.Dial("unix", socket)
	if err != nil {
		fail("%v", err)
	}
	conn.SetDeadline(time.Now().Add(60 * time.Second))
	return conn
}

func main() {
	if len(os.Args) == 2 && os.Args[1] == "version" {
		fmt.Println(goMinor())
		return
	}
	if len(os.Args) < 3 {
		usage()
	}
	switch os.Args[1] {
	case "stream":
		w := bufio.NewWriter(os.Stdout)
		encodeAll(w, os.Args[2])
		if err := w.Flush(); err != nil {
			fail("%v", err)
		}
	case "golden":
		dir := os.Args[2]
		for _, name := range goldenSets {
			out, err := exec.Command(os.Args[0], "stream", name).Output()
			if err != nil {
				fail("stream %s: %v", name, err)
			}
			if err := os.WriteFile(filepath.Join(dir, name+".gob"), out, 0o644); err != nil {
				fail("%v", err)
			}
		}
		if err := os.WriteFile(filepath.Join(dir, "go_version.txt"), []byte(goMinor()+"\n"), 0o644); err != nil {
			fail("%v", err)
		}
	case "send":
		if len(os.Args) != 4 {
			usage()
		}
		conn := dial(os.Args[2])
		encodeAll(conn, os.Args[3])
		if err := conn.Close(); err != nil {
			fail("%v", err)
		}
	case "recv":
		if len(os.Args) != 4 {
			usage()
		}
		want, fresh := records(os.Args[3])
		conn := dial(os.Args[2])
		dec := gob.NewDecoder(conn)
		var got []interface{}
		for {
			v := fresh()
			err := dec.Decode(v)
			if err == io.EOF {
				break
			}
			if err != nil {
				fail("decoding record %d: %v", len(got), err)
			}
			got = append(got, reflect.ValueOf(v).Elem().Interface())
		}
		if len(got) != len(want) {
			fail("got %d records, want %d", len(got), len(want))
		}
		bad := 0
		for i := range want {
			if !reflect.DeepEqual(got[i], want[i]) {
				bad++
				fmt.Fprintf(os.Stderr, "record %d differs:\n  got:  %#v\n  want: %#v\n", i, got[i], want[i])
			}
		}
		if bad > 0 {
			os.Exit(1)
		}
		fmt.Printf("ok %d\n", len(got))
	case "sniffer":
		if len(os.Args) != 5 {
			usage()
		}
		n, err := strconv.Atoi(os.Args[4])
		if err != nil {
			usage()
		}
		sniff(os.Args[2], os.Args[3], n)
	default:
		usage()
	}
}

// sniff plays the sniffer agent on the agent's socket: the samples go out while the records
// that come in are printed; the connection ends after the n-th record.
func sniff(socket, name string, n int) {
	var conn net.Conn
	deadline := time.Now().Add(30 * time.Second)
	for {
		c, err := net.Dial("unix", socket)
		if err == nil {
			conn = c
			break
		}
		if time.Now().After(deadline) {
			fail("%v", err)
		}
		time.Sleep(10 * time.Millisecond)
	}
	conn.SetDeadline(time.Now().Add(60 * time.Second))
	r, _ := records(name)
	sent := make(chan error, 1)
	go func() {
		enc := gob.NewEncoder(conn)
		for _, v := range r {
			if err := enc.Encode(v); err != nil {
				sent <- err
				return
			}
		}
		sent <- nil
	}()
	dec := gob.NewDecoder(conn)
	for i := 0; i < n; i++ {
		var d MetricAgentData
		if err := dec.Decode(&d); err != nil {
			fail("record %d of %d: %v", i+1, n, err)
		}
		fmt.Printf("info %d %q %q\n", d.Type, d.Name, d.Value)
	}
	if err := <-sent; err != nil {
		fail("sending samples: %v", err)
	}
	if err := conn.Close(); err != nil {
		fail("%v", err)
	}
	fmt.Printf("sent %d\n", len(r))
}
