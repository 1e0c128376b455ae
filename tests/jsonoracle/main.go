// Command jsonoracle answers, for each text it is given, what the telemetry
// system's Go code does with it, as a data file and as the telemetry
// configuration file:
//   - the verdict of the collection's format check (json.Unmarshal into
//     TelemetryInfoFormat, with the decoder's error text), and the text as
//     the collected document embeds it (a json.RawMessage inside the document
//     written by json.MarshalIndent with four blanks);
//   - the verdict of reading it as a TelemetryConf, and that record written
//     back (json.MarshalIndent with one blank), whatever was decoded.
//
// It reads requests from standard input and writes one reply per request to
// standard output, in order, until its input ends. Each request is a text: a
// 4-byte big-endian length, then the bytes. Each reply is
//
//	accepted  1 byte, 1 when Unmarshal into TelemetryInfoFormat returned no
//	          error
//	error     Unmarshal's error text (empty when accepted)
//	encoded   1 byte, 1 when MarshalIndent of a document holding the text
//	          succeeded
//	embedded  the text's form inside that document (from its first byte to
//	          its last), or MarshalIndent's error text when encoded is 0
//	conf      Unmarshal's error text for TelemetryConf (empty when none)
//	written   the TelemetryConf as decoded, written by MarshalIndent
//
// where each text is a 4-byte big-endian length, then the bytes.
package main

import (
	"bufio"
	"bytes"
	"encoding/binary"
	"encoding/json"
	"fmt"
	"io"
	"os"
)

type TelemetryInfoFormat struct {
	ServiceName string `json:"UMXService"`
	Timestamp   int64  `json:"timestamp"`
}

type TelemetryConf struct {
	OptIn string `json:"opt-in"`
	GUID  string `json:"guid"`
}

type TelemetryInfo struct {
	ServiceTelemetryInfo json.RawMessage
}

type TelemetryData struct {
	GUID             string          `json:"ServerGUID"`
	Timestamp        string          `json:"Timestamp"`
	TelemetryService []TelemetryInfo `json:"Telemetry"`
}

// The document around a single embedded content, with the GUID "G" and the
// time "T".
const (
	docHead = "{\n    \"ServerGUID\": \"G\",\n    \"Timestamp\": \"T\",\n    \"Telemetry\": [\n" +
		"        {\n            \"ServiceTelemetryInfo\": "
	docTail = "\n        }\n    ]\n}"
)

func embedded(content []byte) ([]byte, error) {
	doc := TelemetryData{GUID: "G", Timestamp: "T",
		TelemetryService: []TelemetryInfo{{ServiceTelemetryInfo: content}}}
	out, err := json.MarshalIndent(&doc, "", "    ")
	if err != nil {
		return nil, err
	}
	if !bytes.HasPrefix(out, []byte(docHead)) || !bytes.HasSuffix(out, []byte(docTail)) ||
		len(out) < len(docHead)+len(docTail) {
		return nil, fmt.Errorf("jsonoracle: unexpected document %q", out)
	}
	return out[len(docHead) : len(out)-len(docTail)], nil
}

func putBytes(w *bufio.Writer, b []byte) {
	var n [4]byte
	binary.BigEndian.PutUint32(n[:], uint32(len(b)))
	w.Write(n[:])
	w.Write(b)
}

func putFlag(w *bufio.Writer, f bool) {
	if f {
		w.WriteByte(1)
	} else {
		w.WriteByte(0)
	}
}

func main() {
	r := bufio.NewReaderSize(os.Stdin, 1<<16)
	w := bufio.NewWriterSize(os.Stdout, 1<<16)
	var n [4]byte
	for {
		if _, err := io.ReadFull(r, n[:]); err != nil {
			break
		}
		content := make([]byte, binary.BigEndian.Uint32(n[:]))
		if _, err := io.ReadFull(r, content); err != nil {
			fmt.Fprintln(os.Stderr, "jsonoracle: request cut short:", err)
			os.Exit(1)
		}
		var f TelemetryInfoFormat
		err := json.Unmarshal(content, &f)
		putFlag(w, err == nil)
		if err != nil {
			putBytes(w, []byte(err.Error()))
		} else {
			putBytes(w, nil)
		}
		doc, err := embedded(content)
		putFlag(w, err == nil)
		if err != nil {
			putBytes(w, []byte(err.Error()))
		} else {
			putBytes(w, doc)
		}
		var conf TelemetryConf
		if err := json.Unmarshal(content, &conf); err != nil {
			putBytes(w, []byte(err.Error()))
		} else {
			putBytes(w, nil)
		}
		written, err := json.MarshalIndent(&conf, "", " ")
		if err != nil {
			fmt.Fprintln(os.Stderr, "jsonoracle: cannot write the configuration:", err)
			os.Exit(1)
		}
		putBytes(w, written)
		// Replies go out whenever no request is waiting, so that a caller
		// sending one request at a time gets its answer.
		if r.Buffered() == 0 {
			if err := w.Flush(); err != nil {
				os.Exit(1)
			}
		}
	}
	w.Flush()
}
