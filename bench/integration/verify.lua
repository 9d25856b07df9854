-- wrk script: POST /api/v1/auth/verify for the users listed in a file ("api_key username" per
-- line), one after another, with the code given as the second argument. Every user gets its own
-- client address through X-Forwarded-For (the bench server trusts loopback as a proxy), so the
-- per-address limit sees many clients as it would in production.
-- Usage: wrk ... -s verify.lua URL -- USERS_FILE CODE
local threads = 0
function setup(thread)
  thread:set("id", threads)
  threads = threads + 1
end

local users = {}
local code = ""
local n = 0

function init(args)
  for line in io.lines(args[1]) do
    local key, name = line:match("^(%S+) (%S+)$")
    if key then users[#users + 1] = { key, name } end
  end
  code = args[2]
  n = (id or 0) * 997
end

function request()
  n = n + 1
  local i = n % #users
  local u = users[i + 1]
  local ip = string.format("10.%d.%d.%d", math.floor(i / 62500), math.floor(i / 250) % 250,
    i % 250 + 1)
  return wrk.format("POST", "/api/v1/auth/verify", {
    ["Content-Type"] = "application/json",
    ["X-API-Key"] = u[1],
    ["X-Forwarded-For"] = ip,
  }, string.format('{"username":"%s","code":"%s"}', u[2], code))
end
