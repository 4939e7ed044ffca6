# SPDX-License-Identifier: MIT
# Histogram of the port-to-port latencies (one sample per line, in ms).
#   gnuplot -e "dir='build/bench'; out='build/bench/port2port-latency.png'" bench/latency.gp
if (!exists("dir")) dir = 'build/bench'
if (!exists("out")) out = dir.'/port2port-latency.png'
set terminal pngcairo size 900,520 font "DejaVu Sans,10"
set output out
set title "Port to port latency through JACK (dummy, 48 kHz, period 64, synchronous) and the bridge on 127.0.0.1"
set xlabel "latency (ms)"
set ylabel "share of messages per 0.1 ms bin (%)"
set xrange [0:5]
set yrange [0:*]
set grid ytics
set key top right
set offsets graph 0, graph 0, graph 0.35, graph 0
bin(x) = 0.1 * floor(x / 0.1) + 0.05
set style fill transparent solid 0.45 noborder
stats dir.'/p2p_floor.txt' nooutput
n0 = STATS_records
stats dir.'/p2p_twohop.txt' nooutput
n3 = STATS_records
stats dir.'/p2p_rtpmidi.txt' nooutput
n1 = STATS_records
stats dir.'/p2p_netump.txt' nooutput
n2 = STATS_records
plot dir.'/p2p_floor.txt' using (bin($1)):(100.0 / n0) smooth frequency with boxes lc rgb "#808080" title "JACK floor (clients connected directly)", \
     dir.'/p2p_twohop.txt' using (bin($1)):(100.0 / n3) smooth frequency with lines lw 2 lc rgb "#2ca02c" title "JACK two-hop floor (pass-through client, no network)", \
     dir.'/p2p_rtpmidi.txt' using (bin($1)):(100.0 / n1) smooth frequency with boxes lc rgb "#1f77b4" title "RTP-MIDI, session A to session B", \
     dir.'/p2p_netump.txt' using (bin($1)):(100.0 / n2) smooth frequency with boxes lc rgb "#d62728" title "NetUMP, session A to session B"
