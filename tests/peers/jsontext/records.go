package main

import (
	"bufio"
	"encoding/json"
	"fmt"
	"math"
)

// The records of the service API, with the field order, types and JSON keys the agent's C++
// records must reproduce.

type Ts uint32

type Event struct {
	Start    Ts      `json:"start"`
	UUID     string  `json:"uuid"`
	Host     uint64  `json:"host"`
	Type     string  `json:"type"`
	Category string  `json:"category,omitempty"`
	Group    string  `json:"group"`
	Metric   string  `json:"metric"`
	Duration float64 `json:"duration"`
	Level    string  `json:"level"`
	Score    float64 `json:"score"`
	Digest   uint64  `json:"digest,string"`
	Message  string  `json:"message"`
	Meta     string  `json:"meta"`
	Action   string  `json:"action,omitempty"`
	Alert    uint32  `json:"alert,omitempty"`
	Internal bool    `json:"internal,omitempty"`
	Resolved bool    `json:"resolved,omitempty"`
}

type AgentStatus struct {
	Pid     int64             `json:"pid"`
	Version string            `json:"version"`
	Started Ts                `json:"started"`
	Sha     string            `json:"sha"`
	Ts      Ts                `json:"ts"`
	Tasks   []AgentTaskStatus `json:"tasks"`
}

type AgentTaskStatus struct {
	Name   string `json:"name"`
	Status string `json:"status"`
	Event  string `json:"event"`
	Ts     Ts     `json:"ts"`
}

type AgentFeature struct {
	Name        string            `json:"name"`
	Description string            `json:"description"`
	State       string            `json:"state"`
	Severity    string            `json:"severity"`
	StateExtra  string            `json:"extra"`
	Attributes  map[string]string `json:"attributes,omitempty"`
	Ts          Ts                `json:"ts"`
}

type ConfigData struct {
	Elems map[string]ConfigElem
}

type ConfigElem struct {
	Value     *string `json:"value"`
	Source    string  `json:"source,omitempty"`
	Sensitive bool    `json:"sensitive,omitempty"`
}

type Assert struct {
	ID             uint64          `json:"id"`
	Host           uint64          `json:"host"`
	AssertType     uint32          `json:"assertType"`
	CheckTs        Ts              `json:"checkTs"`
	LastSeen       Ts              `json:"lastSeen"`
	Passed         bool            `json:"passed"`
	Suppressed     uint8           `json:"suppressed"`
	UserSuppressed uint32          `json:"userSuppressed"`
	Condition      string          `json:"condition"`
	Message        string          `json:"message"`
	Severity       string          `json:"severity"`
	ObjectsID      uint64          `json:"objectsID,omitempty"`
	Objects        json.RawMessage `json:"objects,omitempty"`
}

type TagsPayload struct {
	Additions []Tag    `json:"additions"`
	Removals  []string `json:"removals"`
}

type Tag struct {
	Key   string `json:"key"`
	Value string `json:"value"`
}

type Query struct {
	Id      uint64              `json:"id,string"`
	Created Ts                  `json:"created"`
	Type    string              `json:"type"`
	Digest  string              `json:"digest"`
	Tags    map[string][]string `json:"tags"`
}

type QuerySample struct {
	Query           uint64      `json:"query,string"`
	Database        string      `json:"db"`
	User            string      `json:"user"`
	Origin          string      `json:"origin"`
	ApplicationName string      `json:"applicationName"`
	Host            uint64      `json:"host"`
	Ts              Ts          `json:"ts"`
	Latency         float64     `json:"latency"`
	Text            []byte      `json:"text"`
	Truncated       bool        `json:"truncated"`
	SampleError     string      `json:"sampleerror,omitempty"`
	SampleWarnings  uint32      `json:"samplewarnings,omitempty"`
	Plan            interface{} `json:"plan,omitempty"`
	FailedRules     []*RuleResult
	ExplainError    *ExplainError     `json:"explainError,omitempty"`
	ConnectionId    string            `json:"connectionId,omitempty"`
	Internal        map[string][]byte `json:"-"`
	TextEmptyReason string            `json:"textEmptyReason,omitempty"`
}

type ExplainError struct {
	Code    int64  `json:"code"`
	CodeStr string `json:"codeStr"`
	Message string `json:"message"`
}

type RuleResult struct {
	Id      string `json:"id"`
	Message string `json:"message,omitempty"`
}

type Host struct {
	ID           uint64            `json:"id"`
	UUID         string            `json:"uuid"`
	Created      Ts                `json:"created"`
	Updated      Ts                `json:"updated"`
	Deleted      Ts                `json:"deleted"`
	LastSeen     Ts                `json:"lastSeen"`
	Parent       uint64            `json:"parent"`
	Cluster      uint64            `json:"cluster"`
	Name         string            `json:"name"`
	DisplayName  *string           `json:"displayName,omitempty"`
	Bindings     []string          `json:"bindings"`
	Type         string            `json:"type"`
	Description  string            `json:"description"`
	Status       int64             `json:"status"`
	Tags         []interface{}     `json:"tags"`
	Os           string            `json:"os"`
	Arch         string            `json:"arch"`
	Options      map[string]string `json:"options,omitempty"`
	Credentials  map[string]string `json:"credentials,omitempty"`
	Discovered   Ts                `json:"discovered"`
	Hidden       bool              `json:"hidden"`
	IsNameUnique bool              `json:"isNameUnique"`
}

type hostList struct {
	Data []Host `json:"data"`
}

type Agent struct {
	Agent           string            `json:"agent"`
	OsHost          uint64            `json:"osHost"`
	TargetHost      uint64            `json:"targetHost"`
	Version         string            `json:"version"`
	CurrentVersion  string            `json:"currentVersion"`
	CDNPath         string            `json:"cdnPath"`
	Checksum        string            `json:"checksum"`
	ChecksumSha256  string            `json:"checksumSha256"`
	AutoUpgrade     bool              `json:"autoUpgrade"`
	IsSupervisor    bool              `json:"isSupervisor"`
	Running         bool              `json:"running"`
	Enabled         bool              `json:"enabled"`
	Active          bool              `json:"active"`
	NeedsRestart    bool              `json:"needsRestart"`
	CommandsPending int64             `json:"commandsPending"`
	Status          string            `json:"status"`
	LastSuccessTs   Ts                `json:"lastSuccessTs"`
	LastErrorTs     Ts                `json:"lastErrorTs"`
	LastErrorDesc   string            `json:"lastErrorDesc"`
	LastErrorEvent  string            `json:"lastErrorEvent"`
	LastSeen        Ts                `json:"lastSeen"`
	Config          map[string]string `json:"config,omitempty"`
}

type agentList struct {
	Data    []Agent `json:"data"`
	Expires int64   `json:"expires,omitempty"`
}

type HostAgents struct {
	Host   Host    `json:"host"`
	Agents []Agent `json:"agents"`
}

type HostAgentsRequest struct {
	Parent uint64       `json:"parent,omitempty"`
	Data   []HostAgents `json:"data"`
}

type HostAgentsResponse struct {
	Data    []HostAgents `json:"data"`
	Results []Result     `json:"results"`
}

type Result struct {
	StatusCode  int64  `json:"statusCode"`
	Description string `json:"description,omitempty"`
}

type Command struct {
	Id      uint64 `json:"id"`
	Command string `json:"command"`
	Result  string `json:"result"`
}

type commandContainer struct {
	Data []Command `json:"data"`
}

type HostMetrics struct {
	Host    uint64         `json:"host"`
	Metrics []MetricSeries `json:"metrics"`
}

type MetricSeries struct {
	Name    string        `json:"name"`
	StartTs Ts            `json:"startts"`
	Points  []MetricPoint `json:"points"`
}

type MetricPoint struct {
	X uint32  `json:"X"`
	Y float64 `json:"Y"`
}

type Deadlock struct {
	Id              uint64           `json:"id"`
	Host            uint64           `json:"host"`
	Ts              Ts               `json:"ts"`
	HostType        string           `json:"hostType"`
	DatabaseName    string           `json:"databaseName,omitempty"`
	DatabaseVersion string           `json:"databaseVersion,omitempty"`
	Details         []byte           `json:"details"`
	Queries         []uint64         `json:"queries,omitempty"`
	Samples         []DeadlockSample `json:"samples,omitempty"`
}

type DeadlockSample struct {
	Query uint64 `json:"query"`
	Text  []byte `json:"text"`
}

type WaitTypeExclusions struct {
	Data []string `json:"data"`
}

type HostID struct {
	ID   int64  `json:"id"`
	Hash string `json:"hash"`
	Env  uint32 `json:"env"`
}

func str(s string) *string { return &s }

// A text with every character class the writer treats specially.
const tricky = "<b>&\"quoted\"\\ é 日本 \U0001F600 \u2028\u2029 \t\n\x01 \xff end"

type recordCase struct {
	name  string
	value interface{}
}

func recordCases() []recordCase {
	fullHost := Host{ID: 18446744073709551615, UUID: "5f0c-uuid", Created: 1600000000,
		Updated: 1600000001, Deleted: 0, LastSeen: 4294967295, Parent: 7, Cluster: 9,
		Name: "db1:27017", DisplayName: str("primary <1>"), Bindings: []string{"127.0.0.1:27017", ""},
		Type: "mongo", Description: "MongoDB 6.0 & more", Status: -3,
		Tags: []interface{}{"a", 1.5, true, nil, map[string]interface{}{"z": "1", "a": []interface{}{}}},
		Os:   "linux", Arch: "amd64", Options: map[string]string{"b": "2", "a": "1"},
		Credentials: map[string]string{"user": "u", "pass": "<p&w>"}, Discovered: 1, Hidden: true,
		IsNameUnique: true}
	fullAgent := Agent{Agent: "tq-mongo-metrics", OsHost: 1, TargetHost: 2, Version: "1.8.438",
		CurrentVersion: "1.8.437", CDNPath: "/a/b", Checksum: "abc", ChecksumSha256: "def",
		AutoUpgrade: true, IsSupervisor: true, Running: true, Enabled: true, Active: true,
		NeedsRestart: true, CommandsPending: -1, Status: "ok", LastSuccessTs: 3, LastErrorTs: 4,
		LastErrorDesc: "x", LastErrorEvent: "y", LastSeen: 5, Config: map[string]string{"k": "v"}}
	return []recordCase{
		{"Event/zero", Event{}},
		{"Event/digest", Event{Start: 1700000000, UUID: "0123456789abcdef", Host: 42,
			Type: "Agent Startup", Group: "system", Metric: "", Duration: 0, Level: "info",
			Score: 0, Digest: 1234, Message: "started", Meta: ""}},
		{"Event/full", Event{Start: 4294967295, UUID: "u", Host: 18446744073709551615,
			Type: "Stall", Category: "stall", Group: "g", Metric: "mongo.ops", Duration: 12.5,
			Level: "warn", Score: 0.000001234, Digest: 18446744073709551615, Message: tricky,
			Meta: "{\"a\":1}", Action: "restart", Alert: 4294967295, Internal: true, Resolved: true}},
		{"Event/floats", Event{Duration: 1e21, Score: 1e-7, Digest: 0}},
		{"AgentStatus/zero", AgentStatus{}},
		{"AgentStatus/emptytasks", AgentStatus{Pid: 1234, Version: "1.8.438", Started: 1700000000,
			Sha: "abc123", Ts: 1700000060, Tasks: []AgentTaskStatus{}}},
		{"AgentStatus/tasks", AgentStatus{Pid: -1, Version: "v", Started: 1, Sha: "s", Ts: 2,
			Tasks: []AgentTaskStatus{{Name: "aggregator.SendToAggregator", Status: "Running",
				Event: "", Ts: 3}, {Name: "é<>", Status: "ExitedOK", Event: tricky, Ts: 0}}}},
		{"AgentTaskStatus/zero", AgentTaskStatus{}},
		{"AgentFeature/zero", AgentFeature{}},
		{"AgentFeature/full", AgentFeature{Name: "sampling", Description: "Query samples",
			State: "enabled", Severity: "ok", StateExtra: "x",
			Attributes: map[string]string{"zeta": "1", "alpha": "<2>", "Beta": "", "": "empty"},
			Ts:         1700000000}},
		{"AgentFeature/emptyattributes", AgentFeature{Name: "n", Attributes: map[string]string{}}},
		{"ConfigData/zero", ConfigData{}},
		{"ConfigData/empty", ConfigData{Elems: map[string]ConfigElem{}}},
		{"ConfigData/elems", ConfigData{Elems: map[string]ConfigElem{
			"api-token":  {Value: str("<sensitive>"), Source: "cmdline", Sensitive: true},
			"secret-key": {Value: str("secret"), Source: "cfgfile"},
			"plain":      {Value: str("")},
			"absent":     {},
			"log-level":  {Value: str("info"), Source: "api"},
		}}},
		{"ConfigElem/zero", ConfigElem{}},
		{"ConfigElem/empty", ConfigElem{Value: str("")}},
		{"Assert/zero", Assert{}},
		{"Assert/full", Assert{ID: 1, Host: 2, AssertType: 3, CheckTs: 4, LastSeen: 5, Passed: true,
			Suppressed: 255, UserSuppressed: 6, Condition: "a < b", Message: tricky,
			Severity: "critical", ObjectsID: 18446744073709551615,
			Objects: json.RawMessage(` { "list" : [ "x<y" , 1.5 , null ] } `)}},
		{"TagsPayload/zero", TagsPayload{}},
		{"TagsPayload/empty", TagsPayload{Additions: []Tag{}, Removals: []string{}}},
		{"TagsPayload/full", TagsPayload{Additions: []Tag{{Key: "env", Value: "prod"},
			{Key: "rs", Value: "<rs0>"}}, Removals: []string{"old", "é"}}},
		{"Tag/zero", Tag{}},
		{"Query/zero", Query{}},
		{"Query/maxid", Query{Id: 18446744073709551615, Created: 1700000000, Type: "find",
			Digest: "db.c.find({a:?})", Tags: map[string][]string{}}},
		{"Query/niltags", Query{Id: 2, Tags: map[string][]string{"nil": nil, "empty": {}}}},
		{"Query/tags", Query{Id: 1, Type: "aggregate", Digest: tricky, Tags: map[string][]string{
			"b": {"2", "1"}, "a": {}, "c": nil, "<": {"&"}}}},
		{"QuerySample/zero", QuerySample{}},
		{"QuerySample/abc", QuerySample{Query: 99, Database: "test", User: "app", Origin: "10.0.0.1",
			ApplicationName: "MongoDB Shell", Host: 7, Ts: 1700000000, Latency: 0.0125,
			Text: []byte("abc"), Internal: map[string][]byte{"k": []byte("v")}}},
		{"QuerySample/emptytext", QuerySample{Text: []byte{}, FailedRules: []*RuleResult{}}},
		{"QuerySample/full", QuerySample{Query: 18446744073709551615, Database: "d", User: "u",
			Origin: "o", ApplicationName: tricky, Host: 1, Ts: 2, Latency: 1e-7,
			Text: []byte("SELECT \xff <x>"), Truncated: true, SampleError: "too long",
			SampleWarnings: 5,
			Plan: map[string]interface{}{"stage": "IXSCAN", "keyPattern": map[string]interface{}{
				"a": 1.0}, "nReturned": 12.0, "children": []interface{}{"x", nil, false}},
			FailedRules:  []*RuleResult{{Id: "r1", Message: "no index"}, {Id: "r2"}},
			ExplainError: &ExplainError{Code: -13, CodeStr: "Unauthorized", Message: "not authorized"},
			ConnectionId: "conn42", TextEmptyReason: "none"}},
		{"QuerySample/emptyplan", QuerySample{Plan: map[string]interface{}{},
			ExplainError: &ExplainError{}}},
		{"ExplainError/zero", ExplainError{}},
		{"RuleResult/zero", RuleResult{}},
		{"Host/zero", Host{}},
		{"Host/full", fullHost},
		{"Host/emptydisplayname", Host{DisplayName: str(""), Bindings: []string{},
			Tags: []interface{}{}, Options: map[string]string{}}},
		{"hostList/zero", hostList{}},
		{"hostList/hosts", hostList{Data: []Host{fullHost, {ID: 5, Name: "h5"}}}},
		{"Agent/zero", Agent{}},
		{"Agent/full", fullAgent},
		{"agentList/zero", agentList{}},
		{"agentList/full", agentList{Data: []Agent{fullAgent}, Expires: -5}},
		{"HostAgents/zero", HostAgents{}},
		{"HostAgentsRequest/zero", HostAgentsRequest{}},
		{"HostAgentsRequest/full", HostAgentsRequest{Parent: 3, Data: []HostAgents{
			{Host: Host{ID: 1}, Agents: []Agent{fullAgent}}, {Agents: []Agent{}}}}},
		{"HostAgentsResponse/zero", HostAgentsResponse{}},
		{"HostAgentsResponse/full", HostAgentsResponse{Data: []HostAgents{},
			Results: []Result{{StatusCode: 200}, {StatusCode: -1, Description: "bad"}}}},
		{"Result/zero", Result{}},
		{"Command/full", Command{Id: 18446744073709551615, Command: "restart", Result: "<ok>"}},
		{"commandContainer/zero", commandContainer{}},
		{"commandContainer/full", commandContainer{Data: []Command{{Id: 1}}}},
		{"HostMetrics/zero", HostMetrics{}},
		{"HostMetrics/full", HostMetrics{Host: 1, Metrics: []MetricSeries{{Name: "a.b",
			StartTs: 1700000000, Points: []MetricPoint{{X: 0, Y: 1.5}, {X: 4294967295, Y: -1e-9},
				{X: 2, Y: 1e300}}}, {Name: "c"}}}},
		{"MetricSeries/zero", MetricSeries{}},
		{"MetricPoint/zero", MetricPoint{}},
		{"Deadlock/zero", Deadlock{}},
		{"Deadlock/full", Deadlock{Id: 1, Host: 2, Ts: 3, HostType: "mongo", DatabaseName: "d",
			DatabaseVersion: "6.0", Details: []byte{0, 1, 2, 0xff},
			Queries: []uint64{18446744073709551615, 0}, Samples: []DeadlockSample{{Query: 4,
				Text: []byte("x")}, {}}}},
		{"Deadlock/emptybytes", Deadlock{Details: []byte{}, Samples: []DeadlockSample{
			{Query: 1, Text: []byte{}}, {Query: 2}}}},
		{"DeadlockSample/zero", DeadlockSample{}},
		{"DeadlockSample/emptytext", DeadlockSample{Text: []byte{}}},
		{"WaitTypeExclusions/zero", WaitTypeExclusions{}},
		{"WaitTypeExclusions/full", WaitTypeExclusions{Data: []string{"a", "b<"}}},
		{"HostID/zero", HostID{}},
		{"HostID/full", HostID{ID: math.MinInt64, Hash: "h", Env: 4294967295}},
		{"list/Event", []Event{{UUID: "a", Digest: 1}, {UUID: "b", Group: "system"}}},
		{"list/AgentFeature/empty", []AgentFeature{}},
		{"list/Assert", []Assert{{ID: 1}, {ID: 2, Objects: json.RawMessage(`[]`)}}},
		{"list/Query", []Query{{Id: 1, Tags: map[string][]string{"t": {"v"}}}, {Id: 2}}},
		{"list/QuerySample", []QuerySample{{Query: 1, Text: []byte("a")}, {Query: 2}}},
		{"map/empty", map[string]string{}},
		{"map/strings", map[string]string{"version": "6.0.1", "<": ">", "b": "", "a": tricky,
			"A": "upper", "é": "e"}},
	}
}

func writeRecords(w *bufio.Writer) {
	fmt.Fprintf(w, "# %s\n", goMinor())
	fmt.Fprintln(w, "# Generated by tests/peers/jsontext (\"go run . records\"); do not edit.")
	fmt.Fprintln(w, "# What encoding/json writes for the API records: <record>/<case> <tab> <json>.")
	for _, c := range recordCases() {
		fmt.Fprintf(w, "%s\t%s\n", c.name, mustMarshal(c.value))
	}
}
