// Command flagtext prints what Go's own flag package makes of a fixed set of command lines and
// option values, so that the option registry of src/foundation/config can be checked against Go
// byte for byte: the command-line syntax, the error texts, and the parsing and text forms of the
// boolean, integer, float, duration and text kinds.
//
//	go run . > ../../../src/foundation/config/testdata/flag_vectors.txt
//
// The config package's tests run this program again when Go is installed and check that the
// committed file is still what Go prints.
//
// Output, one record per case, fields separated by tabs (no input holds a tab or a newline):
//
//	parse <arg>...           a command line read by a set holding the options below
//	  err <text>             the error, or "ok"
//	  rest <arg>...          the arguments left behind
//	  set <name>=<value>...  the options marked set, in name order, with their text forms
//	value <kind> <input> ok|err <text form or error text>
//	setname <name> <input> <error text, or "ok">
package main

import (
	"bufio"
	"errors"
	"flag"
	"fmt"
	"io"
	"os"
	"runtime"
	"strings"
)

// choice is an option value object that refuses texts outside a fixed set, like the registry's
// own restricted values.
type choice struct{ v string }

func (c *choice) String() string { return c.v }
func (c *choice) Set(s string) error {
	if s != "a" && s != "b" {
		return errors.New("value not allowed")
	}
	c.v = s
	return nil
}

// newSet builds the option set every parse case runs against: one option of each kind, the
// help pair sharing one variable, and an option value object.
func newSet() *flag.FlagSet {
	fs := flag.NewFlagSet("prog", flag.ContinueOnError)
	fs.SetOutput(io.Discard)
	help := false
	fs.BoolVar(&help, "help", false, "")
	fs.BoolVar(&help, "h", false, "")
	fs.Bool("b", false, "")
	fs.Bool("t", true, "")
	fs.Int64("i", 0, "")
	fs.Uint64("u", 0, "")
	fs.Float64("f", 0, "")
	fs.Duration("d", 0, "")
	fs.String("s", "", "")
	fs.String("api-token", "", "")
	fs.Var(&choice{"a"}, "c", "")
	return fs
}

func check(s string) string {
	if strings.ContainsAny(s, "\t\n") {
		panic(fmt.Sprintf("field %q holds a tab or a newline", s))
	}
	return s
}

func line(w io.Writer, fields ...string) {
	for i := range fields {
		check(fields[i])
	}
	fmt.Fprintln(w, strings.Join(fields, "\t"))
}

var parseCases = [][]string{
	{},
	{"-b"},
	{"--b"},
	{"-b=false"},
	{"-t=false", "-b=0"},
	{"-b", "false", "-i", "3"},
	{"-b=maybe"},
	{"-b="},
	{"-i", "5"},
	{"-i=5"},
	{"--i=0x1F"},
	{"-i", "-7", "x"},
	{"-i"},
	{"-i=x"},
	{"-i", "99999999999999999999"},
	{"-u=-1"},
	{"-f", "1e400"},
	{"-d", "1h30m"},
	{"-d", "5"},
	{"-s", "-i=5"},
	{"-s="},
	{"-s=a=b=c"},
	{"-s", "a b", "-b"},
	{"-api-token", "--s"},
	{"-c=a"},
	{"-c", "z"},
	{"-nope"},
	{"--nope=1"},
	{"---b"},
	{"-=x"},
	{"--=x"},
	{"-"},
	{"-b", "-", "-i=1"},
	{"--", "-b"},
	{"-b", "--", "-i=1"},
	{"x", "-b"},
	{"-h"},
	{"--help=false"},
	{"-i=1", "-i=2"},
	{"-b", "-nope", "-i=3"},
	{"-d=1.5µs"},
}

var valueCases = map[string][]string{
	"bool": {"1", "t", "T", "TRUE", "true", "True", "0", "f", "F", "FALSE", "false", "False",
		"", "yes", "tRUE", "2", " true"},
	"int": {"0", "-0", "+5", "-5", "1_000", "1__000", "_1000", "1000_", "0x1F", "0X1f", "0x_1F",
		"0b101", "0B101", "0o17", "0O17", "017", "08", "0x", "0b", "0o", "00", "0_7",
		"9223372036854775807", "9223372036854775808", "-9223372036854775808",
		"-9223372036854775809", "99999999999999999999", "99999999999999999999x", "", "-", "+",
		"1.5", "1e3", " 1", "1 ", "0x8000000000000000", "-0x8000000000000000", "１"},
	"uint": {"0", "5", "+5", "-5", "-0", "18446744073709551615", "18446744073709551616",
		"0xFFFFFFFFFFFFFFFF", "0x1_0000_0000_0000_0000", "1_0", "0b_1", "0o_7", "010", ""},
	"float": {"0", "1", "-1", "1e6", "1e+06", "1.5e-5", "1000000", "100000", "123456789",
		"0.0001", "0.00001", "Inf", "+Inf", "-Inf", "inf", "infinity", "-Infinity", "infin",
		"NaN", "nan", "-NaN", "+nan", "1e400", "-1e400", "1e-400", "4.9e-324", "2.5e-324",
		"1.7976931348623157e308", "1.7976931348623159e308", "0x1p-2", "0x1.8p1", "0x1.8",
		"0x1P+3", "1_000.5", "1__0", "_1", ".5", "5.", ".", "", "e5", "1e", "1e+", "1.2.3",
		"0.1", "0.3", "1e100000", "0e100000", "-0", "1E5", "12345678901234567890",
		"0.000001234", " 1", "1 "},
	"duration": {"0", "-0", "+0", "1", "1h30m", "1.5h", "2h45m", "300ms", "1.5ms", "1us",
		"1µs", "1μs", "1ns", "-2m", ".5s", "5.s", "1m30s", "90s", "3600s", "1h0m0s", "", "1x",
		"h", "1.5", "-1.5h", "2562047h", "2562048h", "9223372036854775807ns",
		"9223372036854775808ns", "0.000000001s", "1d"},
	"string": {"", "x", "a b", "-x", "\"q\"", "µ"},
}

var valueKinds = []string{"bool", "int", "uint", "float", "duration", "string"}

var kindFlag = map[string]string{
	"bool": "b", "int": "i", "uint": "u", "float": "f", "duration": "d", "string": "s",
}

func main() {
	w := bufio.NewWriter(os.Stdout)
	defer w.Flush()
	v := runtime.Version()
	if parts := strings.SplitN(v, ".", 3); len(parts) == 3 {
		v = parts[0] + "." + parts[1]
	}
	fmt.Fprintf(w, "# %s flag\n", v)
	fmt.Fprintln(w, "# Generated by tests/peers/flagtext (\"go run .\"); do not edit.")

	for _, args := range parseCases {
		fs := newSet()
		err := fs.Parse(args)
		line(w, append([]string{"parse"}, args...)...)
		if err != nil {
			line(w, "  err", err.Error())
		} else {
			line(w, "  err", "ok")
			line(w, append([]string{"  rest"}, fs.Args()...)...)
			set := []string{"  set"}
			fs.Visit(func(f *flag.Flag) { set = append(set, f.Name+"="+f.Value.String()) })
			line(w, set...)
		}
	}

	for _, kind := range valueKinds {
		for _, in := range valueCases[kind] {
			fs := newSet()
			name := kindFlag[kind]
			if err := fs.Set(name, in); err != nil {
				line(w, "value", kind, in, "err", err.Error())
			} else {
				line(w, "value", kind, in, "ok", fs.Lookup(name).Value.String())
			}
		}
	}

	for _, c := range [][2]string{{"nope", "1"}, {"c", "z"}, {"c", "b"}, {"i", "x"}} {
		fs := newSet()
		if err := fs.Set(c[0], c[1]); err != nil {
			line(w, "setname", c[0], c[1], err.Error())
		} else {
			line(w, "setname", c[0], c[1], "ok")
		}
	}
}
