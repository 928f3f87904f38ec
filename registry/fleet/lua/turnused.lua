-- Marks this owner's turn used and ends it ARGV[2] ms from now; another owner's is left alone.
-- KEYS: turn; ARGV: owner, interval (ms).
if redis.pcall('GET', KEYS[1]) == ARGV[1] then
  return redis.call('SET', KEYS[1], 'used:' .. ARGV[1], 'PX', ARGV[2])
end
return 0
