package main

import (
	"encoding/json"
	"net/rpc"
	"os"
	"path/filepath"
)

// DataHandler is the comparison server of the collection benchmark: a
// collection done the plain way, with encoding/json, in one call. It lists
// the directory, reads each file whole, checks it against the data-file
// format, indents the document holding the valid ones and deletes every
// file it read before it replies.
type DataHandler struct {
	dir string
}

type telemetryInfoFormat struct {
	UMXService string
	Timestamp  int64 `json:"timestamp"`
}

type serviceTelemetry struct {
	ServiceTelemetryInfo json.RawMessage
}

type telemetryData struct {
	ServerGUID string
	Timestamp  string
	Telemetry  []serviceTelemetry
}

func (h *DataHandler) GetTelemetryHandler(req GetHealthReq, resp *RPCResp) error {
	entries, err := os.ReadDir(h.dir)
	if err != nil {
		return err
	}
	doc := telemetryData{ServerGUID: "1b4e28ba-2fa1-41d2-883f-0016d3cca427",
		Timestamp: "2024-01-01 00:00:00.000000000 +0000 UTC m=+1.000000001"}
	var read []string
	for _, e := range entries {
		if e.IsDir() {
			continue
		}
		path := filepath.Join(h.dir, e.Name())
		content, err := os.ReadFile(path)
		if err != nil {
			continue
		}
		read = append(read, path)
		var f telemetryInfoFormat
		if json.Unmarshal(content, &f) == nil {
			doc.Telemetry = append(doc.Telemetry, serviceTelemetry{content})
		}
	}
	out, err := json.MarshalIndent(doc, "", "    ")
	if err != nil {
		return err
	}
	for _, path := range read {
		os.Remove(path)
	}
	resp.HttpRespCode = 200
	resp.JsonBytes = out
	return nil
}

func serveData(port, dir string) {
	if err := rpc.RegisterName("Handler", &DataHandler{dir: dir}); err != nil {
		fail("register: %v", err)
	}
	serveRegistered(port)
}
