-- wrk script: every request carries its own X-Real-IP, so the per-address limiter of the server
-- sees many clients as it would behind a reverse proxy. Each wrk thread walks its own block of
-- addresses (10.<thread>.x.y), ADDRESSES of them per thread, and starts over after the last.
-- Usage: wrk ... -s load.lua URL -- ADDRESSES [USERS_FILE CODE]
-- Without USERS_FILE the request is a GET of the URL's path. With it, the request is
-- POST /api/v1/auth/verify for the users listed ("api_key username" per line) in turn, with
-- the code given.
local threads = 0
function setup(thread)
  thread:set("id", threads)
  threads = threads + 1
end

local addresses = 65536
local users = nil
local code = ""
local n = 0
local path = "/"

function init(args)
  addresses = tonumber(args[1] or "65536")
  if args[2] then
    users = {}
    for line in io.lines(args[2]) do
      local key, name = line:match("^(%S+) (%S+)$")
      if key then users[#users + 1] = { key, name } end
    end
    code = args[3]
  end
  path = wrk.path
end

local function address(i)
  return string.format("10.%d.%d.%d", (id or 0) % 256, math.floor(i / 256) % 256, i % 256)
end

function request()
  local ip = address(n % addresses)
  n = n + 1
  if not users then
    return wrk.format("GET", path, { ["X-Real-IP"] = ip })
  end
  local u = users[(n % #users) + 1]
  return wrk.format("POST", path, {
    ["Content-Type"] = "application/json",
    ["X-API-Key"] = u[1],
    ["X-Real-IP"] = ip,
  }, string.format('{"username":"%s","code":"%s"}', u[2], code))
end
