-- wrk script: the player's check-in request, and a count of replies that are not the
-- check-in's envelope (wrk itself counts only statuses and socket errors).
wrk.method = "POST"
wrk.body = "ver=1%2E1"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.headers["Host"] = "kestrune.example.net"

local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  bad = 0
  if args[1] == "close" then
    wrk.headers["Connection"] = "close"
  end
end

function response(status, headers, body)
  if status ~= 200 or body:sub(1, 14) ~= "Kestrune:Begin" or body:sub(-12) ~= "Kestrune:End" then
    bad = bad + 1
  end
end

function done(summary, latency, requests)
  local n = 0
  for _, t in ipairs(threads) do
    n = n + t:get("bad")
  end
  io.write(string.format("kestrune: requests %d\n", summary.requests))
  io.write(string.format("kestrune: bad replies %d\n", n))
  io.write(string.format("kestrune: p50 us %d\n", latency:percentile(50)))
  io.write(string.format("kestrune: p99 us %d\n", latency:percentile(99)))
  local e = summary.errors
  io.write(string.format("kestrune: socket errors %d\n", e.connect + e.read + e.write + e.timeout))
  io.write(string.format("kestrune: non-2xx %d\n", e.status))
end
