--[[
SWUpdate handlers for two image types, "korrin-n32" and "korrin": they write
the board's microcontroller with korrin. SWUpdate loads handlers only from
the board's own files, never from an update: install this file in Lua's
path as korrin.lua and add to the integrator's swupdate_handlers.lua:

    require("korrin")

In sw-description, the N32 image first: "korrin" runs korrin with both.

    images: (
        { filename = "n32.hex"; type = "korrin-n32"; sha256 = "..."; },
        { filename = "main.hex"; type = "korrin"; sha256 = "..."; }
    );

korrin's lines go to SWUpdate's log at INFO as they come; when korrin fails,
its last line is logged as ERROR and the image fails. What korrin writes on
standard error is logged apart, as WARN, once it has ended. korrin's progress
events (-status-fd) set the percentage of the "korrin" step that SWUpdate
shows its progress clients, frame by frame, and the end object is logged
at INFO. Settings: the KEY=value
lines of /etc/korrin/ota.conf, or of the file $KORRIN_OTA_CONF, read as the
shell adapters read them. Runs under Lua 5.1 to 5.4 and LuaJIT.
--]]
local swupdate = require("swupdate")

-- The N32 image that "korrin-n32" kept for "korrin": its file and the update
-- it came with.
local n32 = nil

-- From 2024.05.2 on SWUpdate gives every update a Lua state of its own and
-- closes it when the update ends; earlier releases keep one state for the
-- daemon's life, and with it what this module keeps.
local function state_per_update()
    local v = swupdate.getversion and swupdate.getversion()
    if type(v) ~= "table" then return false end
    local year, month, patch = v.version or v[1], v.patchlevel or v[2], v.sublevel or v[3]
    if not (year and month and patch) then return false end
    return year * 10000 + month * 100 + patch >= 20240502
end
local per_update = state_per_update()

local DEFAULTS = {
    KORRIN = "korrin", KORRIN_PORT = "/dev/ttyS8", KORRIN_RATE = "57600",
    KORRIN_DIR = "/", KORRIN_LOCK = "/run/korrin.lock",
}

-- The key and value of one settings line (leading blanks gone), or nil when
-- the shell adapters would not take it: the value bare, or in '...', or in
-- "..." with nothing the shell would expand; then at most a # comment.
local function setting(line)
    local key, rest = line:match("^([%a_][%w_]*)=(.*)$")
    if not key then return nil end
    local value
    local quote = rest:sub(1, 1)
    if quote == "'" or quote == '"' then
        local close = rest:find(quote, 2, true)
        if not close then return nil end
        value, rest = rest:sub(2, close - 1), rest:sub(close + 1)
        if quote == '"' and value:find("[%$`\\]") then return nil end
    else
        value, rest = rest:match("^([^ \t]*)(.*)$")
        if value:find("[^%w_%./:@%%%+,=#%-]") then return nil end
    end
    if rest ~= "" and not rest:match("^[ \t]+$") and not rest:match("^[ \t]+#") then return nil end
    return key, value
end

-- The settings, or nil and the reason: an unreadable file or a line the
-- shell adapters would refuse stops the run.
local function settings()
    local path = os.getenv("KORRIN_OTA_CONF")
    if not path or path == "" then path = "/etc/korrin/ota.conf" end
    local conf = io.open(path)
    -- A directory opens, and fails the first read.
    local probe, err = nil, "no file"
    if conf then probe, err = conf:read(1) end
    if probe == nil and err then
        if conf then conf:close() end
        return nil, "cannot read " .. path
    end
    conf:seek("set")
    local s = {}
    local n = 0
    for line in conf:lines() do
        n = n + 1
        line = line:match("^[ \t]*(.*)$")
        if line ~= "" and line:sub(1, 1) ~= "#" then
            local key, value = setting(line)
            if not key then
                conf:close()
                return nil, "line " .. n .. " of " .. path .. " is not KEY=value"
            end
            if DEFAULTS[key] then s[key] = value end
        end
    end
    conf:close()
    for key, value in pairs(DEFAULTS) do
        if not s[key] or s[key] == "" then s[key] = value end
    end
    return s
end

local function quoted(word)
    return "'" .. word:gsub("'", "'\\''") .. "'"
end

-- Removes a file that stage_image kept, what else is in its directory, and
-- the directory.
local function unstage(path)
    if path then
        local dir = path:match("^(.*)/")
        os.remove(path)
        os.remove(dir .. "/status")
        os.remove(dir .. "/lines")
        os.remove(dir .. "/errors")
        os.remove(dir)
    end
end

-- A kept N32 image goes when SWUpdate closes the Lua state: with a state per
-- update, an update that fails between the two images leaves no other hook.
-- Lua 5.1 and LuaJIT call finalizers of userdata only.
local function at_close(fn)
    if newproxy then
        local proxy = newproxy(true)
        getmetatable(proxy).__gc = fn
        return proxy
    end
    return setmetatable({}, { __gc = fn })
end
local closing = at_close(function()
    if n32 then unstage(n32.path) end
    n32 = nil
end)

-- Keeps the image as file `name` in a directory of its own that mktemp makes
-- private: the file is written as root, and TMPDIR may be /tmp. Returns the
-- file's path, or nil.
local function stage_image(image, name)
    local mktemp = io.popen("mktemp -d " .. quoted(swupdate.tmpdir() .. "korrin-XXXXXX"))
    local dir = mktemp:read("*l")
    mktemp:close()
    if not dir then
        swupdate.error("korrin: cannot make a directory in " .. swupdate.tmpdir())
        return nil
    end
    local path = dir .. "/" .. name
    local err, msg = image:copy2file(path)
    if err ~= 0 then
        swupdate.error("korrin: cannot stage " .. image.filename .. ": " .. tostring(msg))
        unstage(path)
        return nil
    end
    return path
end

-- The description of the update being installed, as SWUpdate unpacked it:
-- with one state for the daemon's life no hook tells a handler that a new
-- update began, this does.
local function current_update()
    if per_update then return "this update" end
    local file = io.open(swupdate.tmpdir() .. "sw-description")
    if not file then return nil end
    local text = file:read("*a")
    file:close()
    return text
end

local function n32_handler(image)
    -- One left by an update that failed before "korrin" ran.
    if n32 then unstage(n32.path) end
    n32 = nil
    local path = stage_image(image, "n32.hex")
    if not path then return 1 end
    n32 = { path = path, update = current_update() }
    swupdate.info("korrin: kept " .. image.filename .. " for the N32 target")
    return 0
end

-- korrin's exit status, as the shell that ran it wrote it into file `path`;
-- nil if there is none (the shell did not end normally).
local function exit_status(path)
    local file = io.open(path)
    if not file then return nil end
    local status = tonumber(file:read("*l") or "")
    file:close()
    return status
end

local function korrin_handler(image)
    -- Taken whatever happens next: it must not outlive this update.
    local staged = n32
    n32 = nil
    local n32_path = staged and staged.path
    local update = current_update()
    if n32_path and (not update or staged.update ~= update) then
        swupdate.warn("korrin: left out the N32 image of an earlier update")
        unstage(n32_path)
        n32_path = nil
    end
    local s, why = settings()
    if not s then
        swupdate.error("korrin: " .. why)
        unstage(n32_path)
        return 1
    end
    -- BusyBox builds often leave the flock applet out. os.execute answers 0
    -- under Lua 5.1 and LuaJIT, true from 5.2 on.
    local found = os.execute("command -v flock > /dev/null 2>&1")
    if found ~= 0 and found ~= true then
        swupdate.error("korrin: flock is missing")
        unstage(n32_path)
        return 1
    end
    local main = stage_image(image, "main.hex")
    if not main then
        unstage(n32_path)
        return 1
    end
    -- Closing a popen file tells korrin's exit status only from Lua 5.2 on
    -- (5.1 and LuaJIT always say true): the shell writes it to a file.
    local dir = main:match("^(.*)/")
    local status_file = dir .. "/status"
    -- korrin's lines come through a FIFO: the shell's standard input is this
    -- handler's pipe, whose other end closes when SWUpdate ends, killed or
    -- not. The shell then tells korrin to stop, as it does when the shell
    -- itself is stopped (SIGTERM, SIGINT, SIGHUP), and waits for it: no
    -- korrin outlives the update that ran it.
    local lines_file = dir .. "/lines"
    -- Standard error apart from the lines: a line there (a record that
    -- could not be written) is no reason for the outcome.
    local errors_file = dir .. "/errors"
    local made = os.execute("mkfifo " .. quoted(lines_file))
    if made ~= 0 and made ~= true then
        swupdate.error("korrin: cannot make a FIFO in " .. dir)
        unstage(main)
        unstage(n32_path)
        return 1
    end
    local korrin = quoted(s.KORRIN) .. " " .. quoted(main) .. " " .. quoted(s.KORRIN_PORT) .. " "
        .. quoted(s.KORRIN_RATE)
    -- Without an N32 image korrin says which file it lacked if that target answers.
    if n32_path then korrin = korrin .. " " .. quoted(n32_path) end
    -- The progress events come with the lines, each a line of its own.
    korrin = korrin .. " -status-fd 4 4>&1"
    -- The lock is awaited as korrin then runs: flock in the background,
    -- stopped as korrin would be, since a flock left waiting would hold the
    -- FIFO, and this handler, until the lock came free. The watcher of the
    -- handler's pipe stops the shell itself, which stops whichever runs.
    local command = "exec 3<&0 > " .. quoted(lines_file) .. " 2> " .. quoted(errors_file)
        .. " && cd " .. quoted(s.KORRIN_DIR)
        .. " && exec 9>> " .. quoted(s.KORRIN_LOCK) .. " || { echo $? > "
        .. quoted(status_file) .. "; exit; }; "
        .. "k= t=; trap 'c=1 t=1; [ -z \"$k\" ] || kill -TERM $k 2>/dev/null' TERM INT HUP; "
        .. "{ read -r line <&3; kill -TERM $$; } > /dev/null 2>&1 & w=$!; "
        .. "flock 9 3<&- & k=$!; "
        .. "while c=; wait $k 2>/dev/null; s=$?; [ -n \"$c\" ] && kill -0 $k 2>/dev/null; do :; done; "
        .. "if [ $s = 0 ] && [ -z \"$t\" ]; then "
        .. korrin .. " 3<&- & k=$!; [ -z \"$t\" ] || kill -TERM $k; "
        .. "while c=; wait $k 2>/dev/null; s=$?; [ -n \"$c\" ] && kill -0 $k 2>/dev/null; do :; done; "
        .. "fi; kill $w 2>/dev/null; echo $s > " .. quoted(status_file) .. "; exit $s"
    -- The step from 0: SWUpdate shows it at 100 once the image is copied.
    local percent = 0
    if swupdate.progress_update then swupdate.progress_update(0) end
    local run = io.popen(command, "w")
    -- Open once the shell has opened its end; at their end when korrin's
    -- and the shell's are closed.
    local lines = run and io.open(lines_file)
    local last = ""
    if lines then
        for line in lines:lines() do
            if line:sub(1, 10) == '{"event":"' then
                if line:find('^{"event":"frame"') and swupdate.progress_update then
                    local index = tonumber(line:match('"index":(%d+)'))
                    local frames = tonumber(line:match('"frames":(%d+)'))
                    if index and frames and frames > 0 then
                        local now = math.floor(100 * (index + 1) / frames)
                        if now ~= percent then
                            percent = now
                            swupdate.progress_update(now)
                        end
                    end
                elseif line:find('^{"event":"end"') then
                    swupdate.info("korrin: " .. line)
                end
            else
                swupdate.info(line)
                last = line
            end
        end
        lines:close()
    end
    if run then run:close() end
    -- What korrin and the shell said on standard error, in the log as
    -- warnings once korrin has ended.
    local errors = io.open(errors_file)
    if errors then
        for line in errors:lines() do swupdate.warn(line) end
        errors:close()
    end
    local status = exit_status(status_file)
    unstage(main)
    unstage(n32_path)
    if status == 0 then return 0 end
    local reason = status and "exit status " .. status or "no exit status"
    swupdate.error("korrin: " .. (last ~= "" and last or reason))
    return 1
end

swupdate.register_handler("korrin-n32", n32_handler, swupdate.HANDLER_MASK.IMAGE_HANDLER)
swupdate.register_handler("korrin", korrin_handler, swupdate.HANDLER_MASK.IMAGE_HANDLER)

return { closing = closing }
