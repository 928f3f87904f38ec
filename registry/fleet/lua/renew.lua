-- Gives each claim still this owner's its whole life again; 1 for those, 0 for claims lost
-- (lapsed, taken by another owner). KEYS: claims; ARGV: owner, then each claim's life (ms).
local kept = {}
for i, key in ipairs(KEYS) do
  kept[i] = 0
  if redis.pcall('GET', key) == ARGV[1] then
    redis.call('PEXPIRE', key, ARGV[i + 1])
    kept[i] = 1
  end
end
return kept
