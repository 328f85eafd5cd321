# Sourced by the scripts: what the mount table says about a path.

# fuse_mounted PATH: a FUSE file system is mounted at PATH (in /proc/self/mountinfo, field 5 is the mount
# point, with blanks, tabs, newlines and backslashes as octal escapes; the type follows the "-").
fuse_mounted() {
    local p=${1//\\/\\134}
    p=${p// /\\040}
    p=${p//$'\t'/\\011}
    p=${p//$'\n'/\\012}
    MOUNT_POINT=$p awk '$5 == ENVIRON["MOUNT_POINT"] {
            for (i = 7; i < NF && $i != "-"; i++) {}
            if ($(i + 1) ~ /^fuse(\.|$)/) found = 1
        }
        END { exit !found }' /proc/self/mountinfo
}
