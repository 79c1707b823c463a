// A relay on quic-go, for the paced benchmark only: it takes one symbol's documents from
// depthwarden-sim's WebSocket relay endpoint and serves them over QUIC as a relay built on quic-go
// does (ALPN "quorvane-l2", an authentication and a subscription line on the client's control
// stream, then each document as one DATAGRAM frame, or on a unidirectional stream of its own after
// a 4-byte big-endian length when it is larger than a datagram should be). quic-go puts every
// DATAGRAM frame in a packet of its own and sends under its own congestion control and pacing.
//
// It listens on 127.0.0.1 only, prints "quic-go relay listening on udp 127.0.0.1:PORT" once it
// does, and writes the CA of its generated certificate to -ca-out (trust it with SSL_CERT_FILE).
//
// Build offline with Debian's golang-go and golang-github-lucas-clemente-quic-go-dev:
//   GO111MODULE=off GOPATH=/usr/share/gocode go build -o quic-go-relay .
package main

import (
	"bufio"
	"context"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/binary"
	"encoding/json"
	"encoding/pem"
	"errors"
	"flag"
	"fmt"
	"io"
	"log"
	"math/big"
	"net"
	"os"
	"strings"
	"time"

	"github.com/lucas-clemente/quic-go"
)

const maxDatagramDocument = 1000 // larger documents go by stream, as depthwarden-sim sends them

// certificate makes a CA and a leaf for 127.0.0.1 signed by it; the CA goes to caOut as PEM.
func certificate(caOut string) (tls.Certificate, error) {
	caKey, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		return tls.Certificate{}, err
	}
	now := time.Now()
	caTemplate := &x509.Certificate{
		SerialNumber:          big.NewInt(1),
		Subject:               pkix.Name{CommonName: "quic-go relay CA"},
		NotBefore:             now.Add(-time.Hour),
		NotAfter:              now.Add(24 * time.Hour),
		IsCA:                  true,
		BasicConstraintsValid: true,
		KeyUsage:              x509.KeyUsageCertSign,
	}
	caDer, err := x509.CreateCertificate(rand.Reader, caTemplate, caTemplate, &caKey.PublicKey, caKey)
	if err != nil {
		return tls.Certificate{}, err
	}
	ca, _ := x509.ParseCertificate(caDer)
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		return tls.Certificate{}, err
	}
	leafTemplate := &x509.Certificate{
		SerialNumber: big.NewInt(2),
		Subject:      pkix.Name{CommonName: "127.0.0.1"},
		NotBefore:    now.Add(-time.Hour),
		NotAfter:     now.Add(24 * time.Hour),
		KeyUsage:     x509.KeyUsageDigitalSignature,
		ExtKeyUsage:  []x509.ExtKeyUsage{x509.ExtKeyUsageServerAuth},
		IPAddresses:  []net.IP{net.ParseIP("127.0.0.1")},
		DNSNames:     []string{"localhost"},
	}
	leafDer, err := x509.CreateCertificate(rand.Reader, leafTemplate, ca, &key.PublicKey, caKey)
	if err != nil {
		return tls.Certificate{}, err
	}
	pemCA := pem.EncodeToMemory(&pem.Block{Type: "CERTIFICATE", Bytes: caDer})
	if err := os.WriteFile(caOut, pemCA, 0o644); err != nil {
		return tls.Certificate{}, err
	}
	return tls.Certificate{Certificate: [][]byte{leafDer, caDer}, PrivateKey: key}, nil
}

// upstream subscribes to the symbol on the simulator's WebSocket relay endpoint.
type upstream struct {
	conn   net.Conn
	reader *bufio.Reader
}

func dialUpstream(address, symbol string) (*upstream, error) {
	conn, err := net.Dial("tcp", address)
	if err != nil {
		return nil, err
	}
	request := "GET /api/ws/l2 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
		"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
	if _, err := io.WriteString(conn, request); err != nil {
		return nil, err
	}
	reader := bufio.NewReaderSize(conn, 256*1024)
	for {
		line, err := reader.ReadString('\n')
		if err != nil {
			return nil, err
		}
		if line == "\r\n" {
			break
		}
	}
	subscribe, _ := json.Marshal(map[string]string{"action": "subscribe", "symbol": symbol})
	frame := []byte{0x81, 0x80 | byte(len(subscribe)), 0, 0, 0, 0} // a zero mask: the payload as it is
	if _, err := conn.Write(append(frame, subscribe...)); err != nil {
		return nil, err
	}
	return &upstream{conn, reader}, nil
}

// next returns the next binary frame's payload (the relay's documents); other frames are skipped.
func (u *upstream) next() ([]byte, error) {
	for {
		var head [2]byte
		if _, err := io.ReadFull(u.reader, head[:]); err != nil {
			return nil, err
		}
		length := uint64(head[1] & 0x7f)
		if length == 126 {
			var ext [2]byte
			if _, err := io.ReadFull(u.reader, ext[:]); err != nil {
				return nil, err
			}
			length = uint64(binary.BigEndian.Uint16(ext[:]))
		} else if length == 127 {
			var ext [8]byte
			if _, err := io.ReadFull(u.reader, ext[:]); err != nil {
				return nil, err
			}
			length = binary.BigEndian.Uint64(ext[:])
		}
		payload := make([]byte, length)
		if _, err := io.ReadFull(u.reader, payload); err != nil {
			return nil, err
		}
		if head[0]&0x0f == 0x2 {
			return payload, nil
		}
	}
}

func sendByStream(conn quic.Connection, document []byte) error {
	stream, err := conn.OpenUniStreamSync(context.Background())
	if err != nil {
		return err
	}
	framed := make([]byte, 4+len(document))
	binary.BigEndian.PutUint32(framed, uint32(len(document)))
	copy(framed[4:], document)
	if _, err := stream.Write(framed); err != nil {
		return err
	}
	return stream.Close()
}

func serve(conn quic.Connection, upstreamAddress string) error {
	control, err := conn.AcceptStream(context.Background())
	if err != nil {
		return err
	}
	lines := bufio.NewReader(control)
	auth, err := lines.ReadString('\n')
	if err != nil {
		return err
	}
	if !strings.Contains(auth, `"auth"`) {
		return errors.New("no authentication line")
	}
	if _, err := io.WriteString(control, "{\"status\":\"ok\"}\n"); err != nil {
		return err
	}
	subscription, err := lines.ReadString('\n')
	if err != nil {
		return err
	}
	var request struct {
		Symbol string `json:"symbol"`
	}
	if err := json.Unmarshal([]byte(subscription), &request); err != nil {
		return err
	}
	source, err := dialUpstream(upstreamAddress, request.Symbol)
	if err != nil {
		return err
	}
	defer source.conn.Close()
	go func() { // the connection's end ends the upstream too
		<-conn.Context().Done()
		source.conn.Close()
	}()
	for {
		document, err := source.next()
		if err != nil {
			return err
		}
		if len(document) > maxDatagramDocument {
			err = sendByStream(conn, document)
		} else {
			err = conn.SendMessage(document)
		}
		if err != nil {
			return err
		}
	}
}

func main() {
	upstreamAddress := flag.String("upstream", "", "depthwarden-sim's WebSocket endpoint, 127.0.0.1:PORT")
	caOut := flag.String("ca-out", "", "where to write the CA certificate (PEM)")
	flag.Parse()
	host, _, err := net.SplitHostPort(*upstreamAddress)
	if err != nil || net.ParseIP(host) == nil || !net.ParseIP(host).IsLoopback() || *caOut == "" {
		log.Fatal("usage: quic-go-relay -upstream 127.0.0.1:PORT -ca-out FILE")
	}
	cert, err := certificate(*caOut)
	if err != nil {
		log.Fatal(err)
	}
	tlsConfig := &tls.Config{Certificates: []tls.Certificate{cert}, NextProtos: []string{"quorvane-l2"}}
	config := &quic.Config{EnableDatagrams: true, MaxIdleTimeout: 30 * time.Second, MaxIncomingUniStreams: 1000}
	listener, err := quic.ListenAddr("127.0.0.1:0", tlsConfig, config)
	if err != nil {
		log.Fatal(err)
	}
	fmt.Printf("quic-go relay listening on udp %s\n", listener.Addr())
	os.Stdout.Sync()
	for {
		conn, err := listener.Accept(context.Background())
		if err != nil {
			log.Fatal(err)
		}
		go func() {
			if err := serve(conn, *upstreamAddress); err != nil {
				log.Printf("connection %s: %v", conn.RemoteAddr(), err)
			}
			conn.CloseWithError(0, "")
		}()
	}
}
