-- The stored answer if there is one that may be read; else the registry's back-off if it has
-- one; else the name's claim for this owner, unless it is held already (3 and the holder: by
-- another owner, 5: by this one). KEYS: answer, claim, back-off; ARGV: owner, claim life (ms),
-- "1" to pass over the stored answer (it did not parse), "1" to look for the back-off, the
-- longest life of a back-off (ms), the life given to a claim found without one (ms). A key of
-- another type reads as nothing there. No instance writes a claim or a back-off without a
-- life: one that has none (or, for a back-off, a longer one) was written by something else and
-- is given a life here, so that it ends.
if ARGV[3] ~= '1' then
  local v = redis.pcall('GET', KEYS[1])
  if type(v) == 'string' then return {1, v} end
end
if ARGV[4] == '1' then
  local b = redis.pcall('GET', KEYS[3])
  if type(b) == 'string' then
    local left = redis.call('PTTL', KEYS[3])
    if left == -1 or left > tonumber(ARGV[5]) then
      redis.call('PEXPIRE', KEYS[3], ARGV[5])
    end
    return {4, b}
  end
end
if redis.call('SET', KEYS[2], ARGV[1], 'NX', 'PX', ARGV[2]) then return {2} end
local holder = redis.pcall('GET', KEYS[2])
if holder == ARGV[1] then return {5} end
if redis.call('PTTL', KEYS[2]) == -1 then redis.call('PEXPIRE', KEYS[2], ARGV[6]) end
if type(holder) == 'string' then return {3, holder} end
return {3}
