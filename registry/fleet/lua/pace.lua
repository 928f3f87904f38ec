-- The registry's turn: this instance's for its life (0) unless another instance has it, or this
-- one has used it (the milliseconds left of it, at most the interval: a turn not used yet is
-- shortened once it is). A turn this instance was given and has not used is given again. KEYS:
-- turn; ARGV: owner, life (ms), interval (ms). A turn that would never end is given the life.
if redis.call('SET', KEYS[1], ARGV[1], 'NX', 'PX', ARGV[2]) then return 0 end
if redis.pcall('GET', KEYS[1]) == ARGV[1] then
  redis.call('PEXPIRE', KEYS[1], ARGV[2])
  return 0
end
local left = redis.call('PTTL', KEYS[1])
if left == -1 then
  redis.call('PEXPIRE', KEYS[1], ARGV[2])
  left = tonumber(ARGV[2])
end
return math.max(math.min(left, tonumber(ARGV[3])), 1)
