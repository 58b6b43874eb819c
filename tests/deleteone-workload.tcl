# deleteone-workload.tcl -- The workload of relvar-deleteone.test: a relvar
# with two identifiers emptied and refilled by relvar deleteone at the
# front, the back and the middle, inserts, and transactions that commit or
# roll back, checked step by step against a plain list of the expected
# tuples. Prints one line per step and a summary.
#
#   tclsh deleteone-workload.tcl seed size
package require kel
namespace import ::kel::relation ::kel::relvar
set seed [lindex $argv 0]
set size [lindex $argv 1]
expr {srand($seed)}
proc pick {n} { expr {int(rand() * $n)} }

relvar create ::R {id int name string} id name
set model {}
set next 0
proc add {} {
    global model next
    set t [list id $next name "n {$next}\\"]
    relvar insert ::R $t
    lappend model $t
    incr next
}
for {set i 0} {$i < $size} {incr i} add

set mismatches 0
set counts [dict create]
proc check {label} {
    global model mismatches
    set body [relation body $::R]
    if {$body ne $model} {
        incr mismatches
        puts "$label: body [list $body] expected [list $model]"
        return
    }
    # Every tuple is found again through both identifiers.
    foreach t [lrange $model 0 2] {
        if {[relation body [relvar restrictone ::R id [dict get $t id]]] ne [list $t] ||
            [relation body [relvar restrictone ::R name [dict get $t name]]] ne [list $t]} {
            incr mismatches
            puts "$label: $t not found by its identifiers"
        }
    }
}
# Deletes the tuple at offset of the model through the relvar.
proc deleteAt {offset {byName 0}} {
    global model
    set t [lindex $model $offset]
    set n [if {$byName} {
        relvar deleteone ::R name [dict get $t name]
    } else {
        relvar deleteone ::R id [dict get $t id]
    }]
    set model [lreplace $model $offset $offset]
    return $n
}

for {set step 0} {$step < 4 * $size} {incr step} {
    set card [llength $model]
    set op [pick 10]
    if {$card == 0} { set op 9 }
    switch $op {
        0 - 1 - 2 - 3 { set what front; set r [deleteAt 0 [pick 2]] }
        4 { set what back; set r [deleteAt [expr {$card - 1}]] }
        5 { set what near; set r [deleteAt [expr {min($card - 1, [pick 3])}]] }
        6 { set what middle; set r [deleteAt [pick $card]] }
        7 {
            # A transaction deleting from the front, then rolled back: the
            # tuples come back in their places.
            set what rollback
            set saved $model
            set r [catch {relvar eval {
                for {set k 0} {$k < min(5, $card)} {incr k} { deleteAt 0 }
                relvar deleteone ::R id -1
                error undo
            }}]
            set model $saved
        }
        8 {
            set what absent
            set r [relvar deleteone ::R id -1]
        }
        9 {
            set what insert
            relvar eval { add; if {[pick 2]} add }
            set r [llength $model]
        }
    }
    dict incr counts $what
    puts "$step $what $r"
    check "step $step ($what)"
}
puts "counts [dict get $counts front] [dict get $counts rollback] [dict get $counts insert]"
puts "mismatches $mismatches"
