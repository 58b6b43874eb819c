# valueindex-workload.tcl -- A seeded workload for the value indexes.
#
# Usage: tclsh valueindex-workload.tcl seed size
#
# Two relvars (Member by mid, Loan by lid, several loans a member) large
# enough for cached indexes, filled with nasty spellings of equal values
# (0x10 and 16, 010, blanks around numbers, strings that look like numbers,
# empty strings, braces, backslashes, hashes, non-ASCII). Between queries,
# random changes: inserts (some refused), deleteone, multi-tuple deletes and
# updates by predicate, updateone, transactions rolled back, and a value
# kept by a script across a change. The queries are equality selections
# (literal conjuncts that may and may not use an index) and the join family
# with a small operand on either side. Every result and error is printed,
# one line each, so that tests/valueindex.test can compare the output with
# the value indexes switched off (KEL_GENERAL_PATHS=valueIndexes).

package require kel
namespace import ::kel::*

lassign $argv seed size
expr {srand($seed)}

proc pick {list} { lindex $list [expr {int(rand() * [llength $list])}] }
proc num {limit} { expr {int(rand() * $limit)} }

# An integer spelled in one of the ways Tcl reads as that number.
proc spell {n} {
    switch [num 6] {
        0 { return [format 0x%x $n] }
        1 { return " $n" }
        2 { return "$n " }
        default { return $n }
    }
}

set names {abc 1.0 1 {} "a b" "\{" "\\" #x "\u00e9t\u00e9" 01 0x1 { 7 } abc}

proc show {label script} {
    if {[catch {uplevel 1 $script} result]} {
        puts [list $label ERROR $result $::errorCode]
    } else {
        puts [list $label $result]
    }
}

relvar create ::Member {mid int name string grp int} mid
relvar create ::Loan {lid int mid int day int} lid
relvar eval {
    for {set i 0} {$i < $size} {incr i} {
        catch {relvar insert ::Member [list mid [spell $i] name [pick $names] grp [spell [num 10]]]}
    }
    for {set i 0} {$i < 3 * $size} {incr i} {
        catch {relvar insert ::Loan [list lid [spell $i] mid [spell [num $size]] day [num 100]]}
    }
}

# A small relation over Member's or Loan's heading, from random keys.
proc smallOf {relvar count} {
    set r [relation emptyof [set $relvar]]
    set key [expr {$relvar eq "::Member" ? "mid" : "lid"}]
    for {set i 0} {$i < $count} {incr i} {
        set one [relvar restrictone $relvar $key [num [expr {$::size * 3}]]]
        set r [relation union $r $one]
    }
    return $r
}

proc query {step} {
    global size names
    set k [num $size]
    set g [num 12]
    switch [num 17] {
        0 { show $step-mid { relation restrictwith $::Member "\$mid == $k" } }
        1 { show $step-grp { relation restrictwith $::Member "\$grp == $g && \$name ne \"abc\"" } }
        2 { show $step-grp2 { relation restrictwith $::Member "\$mid > [num $size] && $g == \$grp" } }
        3 {
            set s [pick $names]
            set quoted "\"[string map {\\ \\\\ \" \\\" \[ \\\[ $ \\$} $s]\""
            show $step-name { relation restrictwith $::Member "\$name eq $quoted" }
        }
        4 { show $step-nameq { relation restrictwith $::Member {$name == "abc"} } }
        5 { show $step-namenum { relation restrictwith $::Member {$name == 1 || $grp == 3} } }
        6 { show $step-loanmid { relation restrict $::Loan t "\[tuple extract \$t mid\] == $k" } }
        7 { show $step-eqstr { relation restrictwith $::Loan "\$mid eq \"$k\" && \$day < 50" } }
        8 {
            set m [smallOf ::Member [num 3]]
            show $step-semijoin { relation semijoin $m $::Loan }
            show $step-semijoin2 { relation semijoin $::Loan $m }
        }
        9 {
            set m [smallOf ::Member [num 3]]
            show $step-join { relation join $m $::Loan }
            show $step-join2 { relation join $::Loan $m }
        }
        10 {
            set l [smallOf ::Loan [num 4]]
            show $step-compose { relation compose $l $::Member }
            show $step-compose2 { relation compose $::Member $l }
        }
        11 {
            set l [smallOf ::Loan [num 4]]
            show $step-semiminus { relation semiminus $::Member $l }
            show $step-semiminus2 { relation semiminus $l $::Member }
        }
        12 {
            set m [smallOf ::Member [num 4]]
            show $step-intersect { relation intersect $::Member $m }
            show $step-minus { relation cardinality [relation minus $::Member $m] }
            show $step-minusbody { lrange [relation body [relation minus $::Member $m]] 0 20 }
        }
        13 {
            set l [relation restrictwith $::Loan "\$day == [num 100]"]
            show $step-joinusing { relation join $l [relation rename $::Member mid m] -using {mid m} }
        }
        14 { show $step-old { relation restrictwith $::old "\$grp == $g" } }
        16 {
            # A tenth of the members against all loans: too many for an
            # index to pay, few enough for the smaller side to be hashed.
            set m [relation restrictwith $::Member "\$grp == $g"]
            show $step-medjoin { relation join $m $::Loan }
            show $step-medsemijoin { relation semijoin $m $::Loan }
            show $step-medcompose { relation compose $m $::Loan }
            show $step-medsemiminus { relation cardinality [relation semiminus $m $::Loan] }
        }
        15 { show $step-update {
                relvar update ::Loan t "\[tuple extract \$t mid\] == $k" {set t [tuple update $t day 7]}
            } }
    }
}

proc change {step} {
    global size names
    switch [num 8] {
        0 { show $step-insert { relvar insert ::Member [list mid [spell [num [expr {$size * 2}]]] name [pick $names] grp [spell [num 10]]] } }
        1 { show $step-insertloan { relvar insert ::Loan [list lid [spell [expr {$size * 3 + [num $size]}]] mid [spell [num $size]] day [num 100]] } }
        2 { show $step-deleteone { relvar deleteone ::Loan lid [num [expr {$size * 3}]] } }
        3 { show $step-delete { relvar delete ::Member t "\[tuple extract \$t grp\] == [num 12] && \[tuple extract \$t mid\] > [num $size]" } }
        4 { show $step-updateone { relvar updateone ::Member t [list mid [num $size]] "set t \[tuple update \$t grp [list [spell [num 10]]]\]" } }
        5 {
            show $step-rollback {
                relvar eval {
                    relvar insert ::Loan [list lid [expr {$size * 5 + [num 100]}] mid 1 day 1]
                    relvar deleteone ::Member mid [num $size]
                    relvar delete ::Loan t "\[tuple extract \$t mid\] == [num $size]"
                    error rolledBack
                }
            }
        }
        6 { set ::old $::Member; show $step-keep { relvar insert ::Member [list mid [expr {$size * 7 + $step}] name kept grp 3] } }
        7 { show $step-set { relvar set ::Loan [relation restrictwith $::Loan "\$day != [num 100]"] } }
    }
}

set ::old $::Member
for {set step 0} {$step < 200} {incr step} {
    if {[num 3] == 0} { change $step } else { query $step }
}
puts [list final [relation cardinality $::Member] [relation cardinality $::Loan]]
