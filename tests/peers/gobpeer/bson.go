package main

import "encoding/binary"

// bsonElem and bsonDoc are an ordered BSON document of the few value kinds a sampled command
// needs here: texts, 32-bit integers and documents.
type bsonElem struct {
	Key   string
	Value interface{}
}

type bsonDoc []bsonElem

func appendInt32(b []byte, v int32) []byte {
	return binary.LittleEndian.AppendUint32(b, uint32(v))
}

func appendCString(b []byte, s string) []byte {
	return append(append(b, s...), 0)
}

// marshal writes the document in the BSON encoding; it panics on a value of another kind.
func (d bsonDoc) marshal() []byte {
	var body []byte
	for _, e := range d {
		switch v := e.Value.(type) {
		case string:
			body = appendCString(append(body, 0x02), e.Key)
			body = appendCString(appendInt32(body, int32(len(v)+1)), v)
		case int32:
			body = appendInt32(appendCString(append(body, 0x10), e.Key), v)
		case bsonDoc:
			body = append(appendCString(append(body, 0x03), e.Key), v.marshal()...)
		default:
			panic("bson: unsupported value kind")
		}
	}
	out := appendInt32(nil, int32(len(body)+5))
	return append(append(out, body...), 0)
}
