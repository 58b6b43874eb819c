# demo.tcl -- A short tour of kel.
#
#   make demo     (or: TCLLIBPATH=build tclsh examples/demo.tcl)
#
# Loads kel from auto_path (TCLLIBPATH, or an installed package); run from
# a source tree where neither has it, from build-release/ or build/.

if {[catch {package require kel}]} {
    set here [file dirname [file normalize [info script]]]
    foreach tree {build-release build} {
        set dir [file join [file dirname $here] $tree]
        if {[file exists [file join $dir pkgIndex.tcl]]} {
            lappend auto_path $dir
            break
        }
    }
}
puts "kel [package require kel]"
namespace import ::kel::*

# Prints a caption and the value of a script.
proc show {caption script} {
    puts "\n-- $caption"
    puts "   % [string trim $script]"
    set result [uplevel 1 $script]
    puts "   [join [split $result \n] "\n   "]"
    return $result
}

# ---- tuple ----

puts "\n== Tuples"
set dog [show "a tuple: a heading and one value per attribute (pairs in any order)" {
    tuple create {Name string Age int Owner string} {Owner Bob Name Fido Age 3}
}]
show "read one value, or several" {
    list [tuple extract $dog Name] [tuple extract $dog Age Owner]
}
show "values compare by type and attributes by name: 3 and 03 are one int" {
    tuple equal $dog {{Age int Owner string Name string} {Age 03 Name Fido Owner Bob}}
}
show "a new value with an attribute changed (the original is untouched)" {
    list [tuple update $dog Age 4] $dog
}
show "a refused value is reported with the value itself" {
    list [catch {tuple update $dog Age three} msg] $msg $::errorCode
}
show "project (attributes in the order named)" {
    tuple project $dog Owner Name
}
show "rename and extend" {
    list [tuple rename $dog Owner Keeper] [tuple extend $dog Weight double 12.5]
}
set wrapped [show "wrap attributes into a Tuple-valued attribute, in the order named" {
    tuple wrap $dog Who Owner Name
}]
show "and unwrap them again" {
    tuple unwrap $wrapped Who
}
show "a Relation-valued attribute is written as its body alone" {
    tuple create {Owner string Dogs {Relation {Name string}}} {Owner Bob Dogs {{Name Fido} {Name Rex}}}
}
show "assign attributes to variables (the result is how many were set)" {
    list [tuple assign $dog Name {Age years}] $Name $years
}

# ---- relation ----

puts "\n== Relations"
set pets [show "a relation: a heading and a set of tuples" {
    relation create {Name string Kind string Age int} \
        {Name Fido Kind dog Age 3} {Name Tom Kind cat Age 5} {Name Rex Kind dog Age 7}
}]
show "inspect it" {
    list [relation cardinality $pets] [relation degree $pets] [relation attributes $pets]
}
show "a set holds no duplicates: values compare by type, so 3 and 03 are one int" {
    list [catch {relation insert $pets {Name Fido Kind dog Age 03}} msg] $msg
}
show "project onto some attributes (equal tuples merge)" {
    relation project $pets Kind
}
set more [relation create {Name string Kind string Age int} {Name Nemo Kind fish Age 1} {Name Tom Kind cat Age 5}]
show "union keeps each tuple once; minus removes" {
    list [relation cardinality [relation union $pets $more]] [relation minus $pets $more]
}
show "list one attribute's values, sorted by another" {
    relation list $pets Name -descending Age
}

puts "\n== Suppliers and parts"
set S [relation table {S string SName string City string} \
           {s1 Smith London} {s2 Jones Paris} {s3 Blake Paris} {s4 Clark London}]
set P [relation table {P string PName string Weight int} \
           {p1 Nut 12} {p2 Bolt 17} {p3 Screw 14}]
set SP [relation table {S string P string Qty int} \
            {s1 p1 300} {s1 p2 200} {s1 p3 400} {s2 p1 300} {s2 p2 400} {s3 p2 200}]
show "join: who supplies what (on the common attribute S)" {
    relation project [relation join $S $SP] SName P Qty
}
show "semijoin: the suppliers that supply something" {
    relation list [relation semijoin $SP $S] SName
}
show "semiminus: the suppliers that supply nothing" {
    relation list [relation semiminus $SP $S] SName
}
show "divide: the suppliers that supply every part" {
    relation divide [relation project $S S] [relation project $P P] [relation project $SP S P]
}
show "group: the parts of each supplier as a nested relation" {
    relation group [relation project $SP S P] Parts P
}
show "rank the shipments by quantity (equal quantities share a rank)" {
    relation project [relation rank $SP -descending Qty Rank] S P Qty Rank
}
show "summarizeby: total quantity per supplier" {
    relation summarizeby $SP S s Total int {[tcl::mathop::+ {*}[relation list $s Qty]]}
}
show "extend: a computed attribute (shipment weight)" {
    relation project [relation extend [relation join $SP $P] t Load int \
        {[tuple extract $t Qty] * [tuple extract $t Weight]}] S P Load
}
show "foreach over a relation sorted by weight" {
    set lines {}
    relation foreach p $P -ascending Weight {
        relation assign $p PName Weight
        lappend lines "$PName weighs $Weight"
    }
    join $lines "; "
}


# ---- relvar ----

puts "\n== Relvars"
show "a relvar: a named relation value with an identifier (also a variable ::Account)" {
    relvar create Account {Id int Holder string Balance int} Id
}
show "insert returns just the tuples inserted" {
    relvar insert Account {Id 1 Holder Ann Balance 100} {Id 2 Holder Bob Balance 20}
}
show "an identifier's values may appear only once" {
    list [catch {relvar insert Account {Id 1 Holder Cy Balance 5}} msg] $msg
}
show "the variable is read like any other, but only relvar may change it" {
    list [llength [lindex $::Account 1]] [catch {set ::Account {}} msg] $msg
}
show "update: the script's result replaces each tuple that matches" {
    relvar update Account a {[tuple extract $a Holder] eq "Bob"} {
        tuple update $a Balance [expr {[tuple extract $a Balance] + 30}]
    }
}
show "updateone and restrictone find a tuple by its identifier" {
    relvar updateone Account a {Id 1} {tuple update $a Balance 90}
    relvar restrictone Account Id 1
}

proc audit {op name args} {
    puts "   trace: $op [lindex $args end]"
    return [lindex $args end]
}
show "a trace sees every change (and could replace what is stored)" {
    relvar trace add variable Account {insert update delete} audit
    relvar insert Account {Id 3 Holder Cy Balance 0}
}
show "a procedural constraint: no balance may go below zero" {
    relvar procedural NoOverdraft Account {
        relation isempty [relation restrict $::Account a {[tuple extract $a Balance] < 0}]
    }
}
show "a change that breaks it is undone, and the constraint says why" {
    list [catch {relvar updateone Account a {Id 2} {tuple update $a Balance -10}} msg] $msg \
        [relvar restrictone Account Id 2]
}
show "a transfer in one eval: the constraint is checked once, at its end" {
    relvar eval {
        relvar updateone Account a {Id 2} {tuple update $a Balance 0}
        relvar updateone Account a {Id 3} {tuple update $a Balance 50}
    }
    relation list $::Account Balance
}
relvar trace remove variable Account {insert update delete} audit
relvar constraint delete NoOverdraft

puts "\n== A small class model"
show "owners and their dogs: every dog has exactly one owner" {
    relvar create Owner {Name string Town string} Name
    relvar create Dog {Name string Owner string} Name
    relvar insert Owner {Name Bob Town Oslo} {Name Ann Town Rome}
    relvar insert Dog {Name Fido Owner Bob} {Name Rex Owner Bob}
    relvar association OwnedBy Dog Owner * Owner Name 1
    relvar constraint info OwnedBy
}
show "shapes are partitioned into circles and squares" {
    relvar create Shape {Id int Color string} Id
    relvar create Circle {Id int Radius int} Id
    relvar create Square {Id int Side int} Id
    relvar eval {
        relvar insert Shape {Id 1 Color red} {Id 2 Color blue}
        relvar insert Circle {Id 1 Radius 3}
        relvar insert Square {Id 2 Side 4}
    }
    relvar partition Kinds Shape Id Circle Id Square Id
    relvar constraint info Kinds
}
show "walks correlate dogs and owners: each walk is one dog with one owner" {
    relvar create Walk {Dog string Walker string Day string} {Dog Walker Day}
    relvar insert Walk {Dog Fido Walker Ann Day Mon} {Dog Rex Walker Bob Day Tue}
    relvar correlation Walks Walk Dog * Dog Name Walker * Owner Name
    relvar constraint member Dog
}
show "a dog with an unknown owner breaks the association" {
    list [catch {relvar insert Dog {Name Spot Owner Joe}} msg] $msg
}
show "a circle that is also a square breaks the partition" {
    list [catch {relvar insert Square {Id 1 Side 9}} msg] $msg
}
show "a transaction that fails rolls every relvar back" {
    relvar transaction begin
    relvar insert Owner {Name Joe Town Bern}
    relvar insert Dog {Name Spot Owner Joe}
    relvar deleteone Owner Name Ann
    set failed [catch {relvar transaction end} msg]
    list $failed $msg [relation list $::Owner Name] [relation list $::Dog Name]
}
show "the same change with the walk removed too commits" {
    relvar eval {
        relvar insert Owner {Name Joe Town Bern}
        relvar insert Dog {Name Spot Owner Joe}
        relvar delete Walk w {[tuple extract $w Walker] eq "Ann"}
        relvar deleteone Owner Name Ann
    }
    list [relation list $::Owner Name] [relation list $::Dog Name] [relation cardinality $::Walk]
}

puts "\n== Keeping the class model in a file"
close [file tempfile storeFile kel-demo.db]
file delete $storeFile ;# save writes a new file only
show "save every relvar and constraint into an SQLite file" {
    ::kel::store save $storeFile
    file exists $storeFile
}
show "a second interpreter opens the file: the class model is back" {
    set second [interp create]
    $second eval [list set auto_path $auto_path]
    $second eval {package require kel; namespace import ::kel::*}
    $second eval [list ::kel::store open $storeFile]
    $second eval {list [relation list [relvar set Owner] Name] [relvar constraint member Dog]}
}
show "and the association still holds there" {
    $second eval {list [catch {relvar insert Dog {Name Spot2 Owner Nobody}} msg] $msg}
}
show "what the second interpreter commits is in the file at once" {
    $second eval {relvar insert Owner {Name Kim Town Chur}}
    interp delete $second
    set third [interp create]
    $third eval [list set auto_path $auto_path]
    $third eval {package require kel}
    $third eval [list ::kel::store open $storeFile]
    set names [$third eval {::kel::relation list [::kel::relvar set ::Owner] Name}]
    interp delete $third
    set names
}
file delete $storeFile $storeFile-wal $storeFile-shm

puts "\ndone"
