-- Deletes the claim only while it is still this owner's. KEYS: claim; ARGV: owner.
if redis.pcall('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end
return 0
