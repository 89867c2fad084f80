package main

import (
	"encoding/gob"
	"math"
	"time"

	"tq/peers/gobpeer/api_client"
)

// MetricAgentDataType and MetricAgentData are the record the agent sends to the sniffer.
type MetricAgentDataType uint8

type MetricAgentData struct {
	Type  MetricAgentDataType
	Name  string
	Value string
}

// PlanNode is a registered record type that travels inside interface values.
type PlanNode struct {
	Stage    string
	Cost     float64
	Children []PlanNode
}

// ExtraExplainError and QuerySample are a newer peer's sample: fields of every kind that the
// agent does not know, and some of the agent's fields missing.
type ExtraExplainError struct {
	Code    int64
	Detail  string
	Message string
}

type QuerySample struct {
	Query    uint64
	Before   [2]int32
	Database string
	Ratio    complex128
	User     string
	Lookup   map[int]string
	Nested   struct {
		A int
		B []string
	}
	Tags         []string
	Seen         time.Time
	Any          interface{}
	Plan         interface{}
	FailedRules  []*api_client.RuleResult
	Latency      float64
	ExplainError *ExtraExplainError
	Internal     map[string][]byte
	After        uint64
}

func init() {
	gob.Register(map[string]interface{}{})
	gob.Register([]interface{}{})
	gob.Register(PlanNode{})
	gob.Register(map[int]string{})
	gob.Register([2]int{})
	gob.Register(time.Time{})
}

// The sets of records; the C++ tests hold the same values (src/runtime/sniffer/gob_test_records.h).
// Sets written to golden files keep every map at one entry at most, since Go writes map
// entries in random order.

var goldenSets = []string{"metric_agent_data", "query_samples", "extra"}

func metricAgentData() []MetricAgentData {
	return []MetricAgentData{
		{Type: 1, Name: "slowOpThresholdMs", Value: "100"},
		{Type: 2, Name: "db1.example.net", Value: "conn-7\nappuser\nreporting\n18446744073709551615\n1"},
		{},
		{Type: 255, Value: "naïve ✓"},
	}
}

func pattern(n int, mul int, mod int) []byte {
	b := make([]byte, n)
	for i := range b {
		b[i] = byte((i * mul) % mod)
	}
	return b
}

func querySamples() []api_client.QuerySample {
	return []api_client.QuerySample{
		{
			Query: 0xFEDCBA9876543210, Database: "inventory", User: "app", Origin: "10.1.2.3:51234",
			ApplicationName: "shop", Host: 4242, Ts: 1700000000, Latency: 0.0125,
			Text: []byte(`db.items.find({"sku": "A-1"})`), Truncated: true, SampleError: "parse error",
			SampleWarnings: 3, Plan: "COLLSCAN",
			FailedRules:  []*api_client.RuleResult{{Id: "r1", Message: "too slow"}, {Id: "r2"}},
			ExplainError: &api_client.ExplainError{Code: -13, CodeStr: "Unauthorized", Message: "not authorized"},
			ConnectionId: "conn42", Internal: map[string][]byte{"trace": {0x00, 0x01, 0xff}},
		},
		{},
		{
			Query: 1, Ts: math.MaxUint32, Latency: -0.5, Text: pattern(300, 1, 256),
			SampleWarnings: math.MaxUint32, Plan: int(-7), ExplainError: &api_client.ExplainError{},
		},
		{
			Query: 2,
			Plan: map[string]interface{}{"stage": []interface{}{
				map[string]interface{}{"n": int(2)}, "IXSCAN", float64(1.5), true, nil, []byte{1, 2}, uint(7),
			}},
			FailedRules: []*api_client.RuleResult{{Id: "only"}},
		},
		{Query: 3, Host: math.MaxUint64, Latency: 1e300, Plan: uint(math.MaxUint64)},
		{Query: 4, Plan: []byte{0, 255}, TextEmptyReason: "text-empty"},
		{Query: 5, Plan: map[string]interface{}{"k": "v"}, Internal: map[string][]byte{"k": {0}}},
	}
}

func mapSamples() []api_client.QuerySample {
	return []api_client.QuerySample{
		{
			Query:    10,
			Internal: map[string][]byte{"a": []byte("1"), "b": {0, 1}, "c": []byte("xyz")},
			Plan: map[string]interface{}{
				"a": int(1), "b": "x",
				// Go reads an empty list back as a nil one.
				"c": map[string]interface{}{"d": []interface{}(nil), "e": nil},
			},
		},
		{
			Query: 11,
			FailedRules: []*api_client.RuleResult{
				{Id: "x", Message: "1"}, {Id: "y", Message: "2"}, {Id: "z"},
			},
			Plan: []interface{}{
				map[string]interface{}{"x": int(-1), "y": float64(0)}, map[string]interface{}{},
			},
		},
	}
}

func bigSamples() []api_client.QuerySample {
	return []api_client.QuerySample{{Query: 20, Database: "big", Text: pattern(1<<20, 31, 251)}}
}

func extraSamples() []QuerySample {
	x := QuerySample{
		Query: 30, Before: [2]int32{-1, 2}, Database: "db", Ratio: complex(1.5, -2), User: "u",
		Lookup: map[int]string{3: "three"}, Tags: []string{"t1"},
		Seen:         time.Date(2024, 1, 2, 3, 4, 5, 6, time.UTC),
		Any:          map[string]interface{}{"x": int(1)},
		Plan:         PlanNode{Stage: "IXSCAN", Cost: 2.5, Children: []PlanNode{{Stage: "FETCH"}}},
		FailedRules:  []*api_client.RuleResult{{Id: "r", Message: "m"}},
		Latency:      2.25,
		ExplainError: &ExtraExplainError{Code: 2, Detail: "skipped", Message: "bad"},
		Internal:     map[string][]byte{"i": {9}},
		After:        99,
	}
	x.Nested.A = 4
	x.Nested.B = []string{"p", "q"}
	return []QuerySample{
		x,
		{Query: 31, Plan: complex(1, 2)},
		{Query: 32, Plan: map[int]string{7: "seven"}},
		{Query: 33, Plan: [2]int{1, 2}},
		{Query: 34, Plan: time.Date(2024, 1, 2, 3, 4, 5, 6, time.UTC)},
		{Query: 35, Any: []interface{}{PlanNode{Stage: "inner"}, complex(0, 1)}, Plan: "after-skip"},
	}
}

// snifferSamples are what the sniffer hands the agent in the link's end-to-end test: texts that
// the agent keeps, reduces to their comments, moves to the security gateway or drops.
func snifferSamples() []api_client.QuerySample {
	return []api_client.QuerySample{
		{
			Query: 101, Database: "shop", User: "app", Origin: "10.0.0.5:51234", Host: 7,
			Ts: 1700000000, Latency: 0.25,
			Text:         []byte(`db.orders.find({"status": "A"}) /* app:checkout */ /* team:core */`),
			Plan:         `{"stage": "COLLSCAN"}`,
			ExplainError: &api_client.ExplainError{Code: 2, CodeStr: "BadValue", Message: "partial plan"},
		},
		{Query: 102, Database: "shop", Text: []byte("/**/"), Truncated: true},
		{Query: 103, Database: "vault", Text: []byte(`db.secrets.find({"owner": 1})`)},
		{Query: 104, Database: "shop", TextEmptyReason: "sniffer-skipped"},
		{
			Query: 105, Database: "crm", Text: []byte(`db.users.find({"age": {"$gt": 30}})`),
			Truncated: true, Plan: "not json {",
		},
	}
}

// explainSamples is a find the sniffer caught, with what it keeps of the raw command for the
// agent to explain: the command's BSON bytes (options the explain leaves out included) and its
// collection. The time stamp is the time of sending.
func explainSamples() []api_client.QuerySample {
	command := bsonDoc{
		{"find", "orders"},
		{"filter", bsonDoc{{"status", "A"}}},
		{"limit", int32(10)},
		{"$db", "shop"},
	}
	return []api_client.QuerySample{{
		Query: 0x5eed0f1d, Database: "shop", User: "app", Origin: "10.0.0.5:51234",
		Ts: uint32(time.Now().Unix()), Latency: 0.125,
		Text:     []byte(`db.orders.find({"status": "A"}).limit(10)`),
		Internal: map[string][]byte{"bson": command.marshal(), "collection": []byte("orders")},
	}}
}

// anys returns the records as values to encode.
func anys[T any](records []T) []interface{} {
	out := make([]interface{}, len(records))
	for i, r := range records {
		out[i] = r
	}
	return out
}

// set returns the records of a set as values to encode, and a function that makes a value to
// decode one record of the set into.
func set(name string) (records []interface{}, fresh func() interface{}, ok bool) {
	sample := func() interface{} { return new(api_client.QuerySample) }
	switch name {
	case "metric_agent_data":
		return anys(metricAgentData()), func() interface{} { return new(MetricAgentData) }, true
	case "query_samples":
		return anys(querySamples()), sample, true
	case "maps":
		return anys(mapSamples()), sample, true
	case "big":
		return anys(bigSamples()), sample, true
	case "extra":
		return anys(extraSamples()), func() interface{} { return new(QuerySample) }, true
	case "sniffer":
		return anys(snifferSamples()), sample, true
	case "explain":
		return anys(explainSamples()), sample, true
	}
	return nil, nil, false
}
