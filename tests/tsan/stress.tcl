# stress.tcl -- several threads load kel at the same moment and use it at
# once: values, relvars with constraints and traces, ::kel::format, and a
# store of each thread's own. Run under ThreadSanitizer by make test-tsan,
# which fails on any report; exits 1 when a thread's work went wrong.
#
#   tclsh stress.tcl buildDir workDir ?threads? ?rounds?

package require Thread
lassign $argv buildDir workDir threads rounds
if {$threads eq ""} { set threads 6 }
if {$rounds eq ""} { set rounds 30 }
file mkdir $workDir

# Every thread waits for the gate file, so that all of them load kel
# together.
set gate [file join $workDir gate]
file delete $gate

set work {
    proc work {buildDir gate file rounds} {
        while {![file exists $gate]} { after 1 }
        set ::auto_path [linsert $::auto_path 0 $buildDir]
        package require kel
        namespace import ::kel::*
        relvar create ::Owner {Name string Age int} Name
        relvar create ::Dog {Name string Owner string} Name
        relvar association ::A ::Dog Owner * ::Owner Name 1
        relvar procedural ::Adult ::Owner {
            relation isempty [relation restrictwith [relvar set ::Owner] {$Age < 0}]
        }
        set ::traced 0
        relvar trace add variable ::Owner insert {apply {{op name t} {incr ::traced; set t}}}
        file delete -force $file $file-wal $file-shm
        ::kel::store open $file
        for {set i 0} {$i < $rounds} {incr i} {
            relvar eval {
                relvar insert ::Owner [list Name o$i Age $i]
                relvar insert ::Dog [list Name d$i Owner o$i]
            }
            set r [relation join [relvar set ::Owner] \
                       [relation rename [relvar set ::Dog] Name Dog Owner Name]]
            set r [relation restrictwith $r {$Age % 2 == 0}]
            set t [::kel::format $r -limit 5]
            relation project $r Dog
        }
        relvar deleteone ::Dog Name d0
        relvar updateone ::Owner t {Name o1} {tuple update $t Age 100}
        ::kel::store close
        relvar constraint delete ::A ::Adult
        foreach r [relvar names] { relvar unset $r }
        ::kel::store open -scripts allow $file
        set n [relation cardinality [relvar set ::Owner]]
        ::kel::store close
        list $n $::traced
    }
}

set ids {}
for {set i 0} {$i < $threads} {incr i} {
    set id [thread::create -joinable]
    thread::send $id $work
    thread::send -async $id [list work $buildDir $gate [file join $workDir s$i.db] $rounds] result($id)
    lappend ids $id
}
close [open $gate w]
set failed 0
foreach id $ids {
    if {![info exists result($id)]} { vwait result($id) }
    if {$result($id) ne [list $rounds $rounds]} {
        puts stderr "thread $id: $result($id)"
        set failed 1
    }
    thread::release $id
    thread::join $id
}
puts "kel tsan stress: $threads threads, $rounds rounds each: [expr {$failed ? "FAILED" : "ok"}]"
exit $failed
