// Package api_client holds the query-sample records as the companion sniffer agent declares
// them; the package name is part of the names that Go writes into type definitions.
package api_client

type ExplainError struct {
	Code    int64
	CodeStr string
	Message string
}

type RuleResult struct {
	Id      string
	Message string
}

type QuerySample struct {
	Query           uint64
	Database        string
	User            string
	Origin          string
	ApplicationName string
	Host            uint64
	Ts              uint32
	Latency         float64
	Text            []byte
	Truncated       bool
	SampleError     string
	SampleWarnings  uint32
	Plan            interface{}
	FailedRules     []*RuleResult
	ExplainError    *ExplainError
	ConnectionId    string
	Internal        map[string][]byte
	TextEmptyReason string
}
